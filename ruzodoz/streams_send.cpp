// The local participant's data-stream senders: writers opened on the engine, and the one-call
// SendText and SendFile built on them.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "ruzodoz/engine.h"
#include "ruzodoz/localparticipant.h"
#include "ruzodoz/stream_writer.h"
#include "utils/guid/guid.h"

namespace ruzodoz {

namespace {

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Zero stands for "not given", so an empty text or file goes out with no declared size rather than
// a size of 0.
std::optional<uint64_t> declared(uint64_t size) { return size ? std::optional<uint64_t>(size) : std::nullopt; }

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char can hold, as in UTF-8 names.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The system's table (/etc/mime.types) under a small built-in one, by extension with its dot.
const std::map<std::string, std::string>& mimeTypes() {
  // Built once, on the first lookup, under the language's guard for static initialisation. The map
  // is never freed, so lookups stay valid during program exit.
  static const auto* table = [] {
    auto* t = new std::map<std::string, std::string>;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string type, ext;
      // The first word is the type and the rest are its extensions: "image/tiff tiff tif" adds
      // ".tiff" and ".tif". A type without extensions adds nothing, and emplace keeps the first
      // type listed for an extension.
      words >> type;
      while (words >> ext) t->emplace("." + lower(ext), type);
    }
    const std::pair<const char*, const char*> builtIn[] = {
        {".avif", "image/avif"}, {".css", "text/css; charset=utf-8"}, {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"}, {".html", "text/html; charset=utf-8"}, {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"}, {".js", "text/javascript; charset=utf-8"}, {".json", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"}, {".pdf", "application/pdf"}, {".png", "image/png"},
        {".svg", "image/svg+xml"}, {".wasm", "application/wasm"}, {".webp", "image/webp"},
        {".xml", "text/xml; charset=utf-8"}, {".txt", "text/plain; charset=utf-8"},
    };
    // Assignment, unlike the emplace above, replaces what the system's table said for the same
    // extension.
    for (const auto& [ext, type] : builtIn) (*t)[ext] = type;
    return t;
  }();
  return *table;
}

// The extension of the last path element, from its last dot; empty when it has none.
std::string mimeTypeForPath(const std::string& path) {
  // Cutting to the last element first keeps a dot in a directory from counting: "a.b/readme" has
  // no extension.
  auto name = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  // The last dot wins, so "a.tar.gz" looks up ".gz", and ".png" alone counts as an extension.
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  auto it = mimeTypes().find(lower(name.substr(dot)));
  return it == mimeTypes().end() ? "" : it->second;
}

core::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Fail(core::Error::New("open " + path + ": " + std::strerror(errno)));
  std::ostringstream out;
  // An empty file inserts nothing, which sets the failbit of out. That stream's state is not
  // checked, so the result is an empty string, not an error.
  out << in.rdbuf();
  if (in.bad()) return core::Fail(core::Error::New("read " + path + ": " + std::strerror(errno)));
  return out.str();
}

// The progress of a text and its attachments, each in a slot of its own, reported as one.
class progressSlots {
 public:
  progressSlots(size_t n, StreamProgressFunc report) : slots_(n, 0.0), report_(std::move(report)) {}
  // The callback shares ownership through self, so the slots live as long as any stream may still
  // report. Slots weigh the same whatever their size: a text at 1.0 and one attachment at 0.5
  // report 0.75.
  StreamProgressFunc Reporter(std::shared_ptr<progressSlots> self, size_t i) {
    return [self, i](double fraction) {
      double sum = 0;
      {
        std::lock_guard lock(self->mu_);
        self->slots_[i] = fraction;
        for (double f : self->slots_) sum += f;
      }
      // Called after mu_ is released, so a callback that blocks or sets off another report cannot
      // deadlock on it.
      if (self->report_) self->report_(sum / static_cast<double>(self->slots_.size()));
    };
  }

 private:
  std::mutex mu_;
  // Sized once by the constructor and never resized; guarded by mu_.
  std::vector<double> slots_;
  const StreamProgressFunc report_;
};

}  // namespace

std::shared_ptr<streamWriterState> LocalParticipant::openStream(const baseStreamInfo& info, pb::DataStream::Header header,
                                                                std::vector<std::string> destinations,
                                                                StreamProgressFunc onProgress) {
  auto state = newBaseStreamWriter(engineStreamTransport(engine_), std::move(header), std::move(destinations),
                                   info.Size, std::move(onProgress), log());
  // Held weakly: a writer that closed leaves only an empty hook behind.
  std::weak_ptr<streamWriterState> weak = state;
  engine_->OnClose([weak] {
    if (auto s = weak.lock()) s->close();
  });
  // Checked after the hook is registered, so a close between the two steps is not missed. The
  // state may then be closed twice.
  if (engine_->IsClosed()) state->close();  // its hooks have run already
  return state;
}

std::shared_ptr<TextStreamWriter> LocalParticipant::StreamText(StreamTextOptions options) {
  TextStreamInfo info;
  info.Id = options.StreamId ? *options.StreamId : guid::NewUUID();
  info.MimeType = "text/plain";
  info.Topic = options.Topic;
  info.Timestamp = nowMillis();
  info.Size = declared(options.TotalSize);
  info.Attributes = options.Attributes.value_or(StreamAttributes{});
  // Built from info, so every field above must be set by now.
  auto header = streamHeader(info);
  auto* text = header.mutable_text_header();
  for (const auto& id : options.AttachedStreamIds) text->add_attached_stream_ids(id);
  if (options.ReplyToStreamId) text->set_reply_to_stream_id(*options.ReplyToStreamId);
  // info is only lent here, because the writer takes it over on the next line.
  auto state = openStream(info, std::move(header), options.DestinationIdentities, std::move(options.OnProgress));
  return std::make_shared<TextStreamWriter>(std::move(state), std::move(info));
}

std::shared_ptr<ByteStreamWriter> LocalParticipant::StreamBytes(StreamBytesOptions options) {
  ByteStreamInfo info;
  info.Id = options.StreamId ? *options.StreamId : guid::NewUUID();
  info.MimeType = options.MimeType;
  info.Topic = options.Topic;
  info.Timestamp = nowMillis();
  info.Size = declared(options.TotalSize);
  info.Attributes = options.Attributes.value_or(StreamAttributes{});
  info.Name = options.FileName;
  auto header = streamHeader(info);
  auto* bytes = header.mutable_byte_header();
  // The header's name is set only when given, which keeps "no name" apart from an empty one.
  if (options.FileName) bytes->set_name(*options.FileName);
  auto state = openStream(info, std::move(header), options.DestinationIdentities, std::move(options.OnProgress));
  return std::make_shared<ByteStreamWriter>(std::move(state), std::move(info));
}

TextStreamInfo LocalParticipant::SendText(const std::string& text, StreamTextOptions options) {
  // Counts bytes, not characters: "é" followed by "abc" in UTF-8 declares 5.
  if (options.TotalSize == 0) options.TotalSize = text.size();
  const auto attachments = std::move(options.Attachments);
  // IDs the caller gave keep their positions and only the missing ones are made: three attachments
  // with one ID get two more. This must come before StreamText, whose header announces the IDs the
  // files are then sent under. IDs beyond the attachments are announced too, with no file sent
  // here.
  for (size_t i = options.AttachedStreamIds.size(); i < attachments.size(); ++i) {
    options.AttachedStreamIds.push_back(guid::NewUUID());
  }
  // Slot 0 is the text's and slot i + 1 belongs to attachment i, so there is always at least one
  // slot to divide by.
  auto slots = std::make_shared<progressSlots>(attachments.size() + 1, std::move(options.OnProgress));
  StreamTextOptions textOptions = options;
  textOptions.OnProgress = slots->Reporter(slots, 0);
  auto writer = StreamText(std::move(textOptions));
  // The callback holds the writer, keeping it alive until the write is done and the stream closed.
  writer->Write(text, [writer] { writer->Close(); });

  for (size_t i = 0; i < attachments.size(); ++i) {
    StreamBytesOptions fileOptions;
    fileOptions.Topic = options.Topic;
    fileOptions.DestinationIdentities = options.DestinationIdentities;
    fileOptions.StreamId = options.AttachedStreamIds[i];
    fileOptions.Attributes = options.Attributes;
    fileOptions.OnProgress = slots->Reporter(slots, i + 1);
    // A failed attachment is only logged: the rest are still sent, and the caller gets the text's
    // info either way.
    if (auto sent = SendFile(attachments[i], std::move(fileOptions)); !sent) {
      log().Debugw("attachment not sent", "path", attachments[i], "error", sent.error().Text());
    }
  }
  return writer->Info();
}

core::Result<ByteStreamInfo> LocalParticipant::SendFile(const std::string& filePath, StreamBytesOptions options) {
  if (options.TotalSize == 0) {
    // The error_code form reports failure without throwing. With no size given, a missing file
    // fails here, before any stream is opened.
    std::error_code ec;
    auto size = std::filesystem::file_size(filePath, ec);
    if (ec) return core::Fail(core::Error::New("stat " + filePath + ": " + ec.message()));
    options.TotalSize = size;
  }
  if (options.MimeType.empty()) options.MimeType = mimeTypeForPath(filePath);
  auto writer = StreamBytes(std::move(options));
  auto contents = readFile(filePath);
  if (!contents) {
    // The stream is already open by now, so it has to be closed before the error is returned.
    writer->Close();
    return core::Fail(contents.error());
  }
  writer->Write(*contents, [writer] { writer->Close(); });
  return writer->Info();
}

}  // namespace ruzodoz
