# Sourced by scripts/test.sh and scripts/run.sh, with $root set to the checkout.
# Let ccache hit across clones in other folders. Depend mode takes a unit's headers from the
# compiler's own dependency list instead of running the preprocessor a second time for each
# miss, which is 3% of a cold build here.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1
# The test programs' precompiled header (cmake/ruzo.cmake): ccache caches it like a unit, takes the
# defines and __TIME__ of a unit that uses it as given, and hashes its 115 MB once a build, not
# once for each unit it looks up (the inode cache), which kept a warm build as short as without it.
export CCACHE_SLOPPINESS=pch_defines,time_macros CCACHE_INODECACHE=1
