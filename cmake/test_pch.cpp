// The unit the shared precompiled test header is built for (cmake/ruzo.cmake); it compiles to nothing.
