/*
 * Converts protobuf messages to JSON text and back through the protobuf JSON utilities. Marshal
 * first walks the whole message tree for string fields that are not valid UTF-8 and prints only
 * when there are none. Unmarshal parses into a scratch message and swaps it in on success.
 * Failures carry the detail text and wrap ErrMarshal or ErrUnmarshal.
 */
#include "auth/protojson.h"

#include <memory>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

namespace ruzodoz::protojson {

const core::Error ErrMarshal = core::Error::New("protojson: cannot marshal message");
const core::Error ErrUnmarshal = core::Error::New("protojson: cannot unmarshal message");

namespace {

namespace gp = google::protobuf;

// Takes the number n of continuation bytes and the first bits of the code point from the lead
// byte, then adds 6 bits for each continuation byte. The empty string is valid.
bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // i + n is the index of the last continuation byte, so it must lie inside the string: a
    // three-byte lead at 0 in a string of size 2 gives 2 >= 2.
    if (i + n >= s.size()) return false;  // truncated sequence
    for (size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Smallest code point that needs n continuation bytes; anything lower is an overlong form. The
    // bytes C0 80 decode to 0, below 0x80, and are refused.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

// The name of the first string field (not bytes) holding invalid UTF-8, or empty. The JSON
// printer would otherwise drop the bad bytes silently and write a different value.
std::string InvalidUTF8Field(const gp::Message& m) {
  const gp::Reflection* refl = m.GetReflection();
  std::vector<const gp::FieldDescriptor*> fields;
  // ListFields reports only fields that are set, so the recursion ends even for a message type
  // that contains itself.
  refl->ListFields(m, &fields);
  for (const auto* f : fields) {
    if (f->type() == gp::FieldDescriptor::TYPE_STRING) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(m, f); ++i) {
          if (!ValidUTF8(refl->GetRepeatedString(m, f, i))) return f->full_name();
        }
      } else if (!ValidUTF8(refl->GetString(m, f))) {
        return f->full_name();
      }
    } else if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) {
      // Reflection shows a map field as repeated entry messages, so string keys and values of maps
      // are checked here too.
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(m, f); ++i) {
          if (auto bad = InvalidUTF8Field(refl->GetRepeatedMessage(m, f, i)); !bad.empty()) return bad;
        }
      } else if (auto bad = InvalidUTF8Field(refl->GetMessage(m, f)); !bad.empty()) {
        return bad;
      }
    }
  }
  return {};
}

}  // namespace

core::Result<std::string> Marshal(const google::protobuf::Message& message) {
  if (auto bad = InvalidUTF8Field(message); !bad.empty()) {
    return core::Fail(core::Error::Wrapping(
        ErrMarshal.Text() + ": string field " + bad + " contains invalid UTF-8", ErrMarshal));
  }
  std::string out;
  google::protobuf::util::JsonPrintOptions options;
  auto status = google::protobuf::util::MessageToJsonString(message, &out, options);
  if (!status.ok()) {
    return core::Fail(core::Error::Wrapping(ErrMarshal.Text() + ": " + std::string(status.message()),
                                            ErrMarshal));
  }
  return out;
}

core::Error Unmarshal(std::string_view data, google::protobuf::Message& message, bool discardUnknown) {
  // A fresh message of the same type, which Swap requires; a parse that fails halfway leaves its
  // partial content here.
  std::unique_ptr<google::protobuf::Message> parsed(message.New());
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = discardUnknown;
  auto status = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(data.data(), data.size()), parsed.get(), options);
  if (!status.ok()) {
    return core::Error::Wrapping(ErrUnmarshal.Text() + ": " + std::string(status.message()),
                                 ErrUnmarshal);
  }
  message.GetReflection()->Swap(&message, parsed.get());
  return {};
}

}  // namespace ruzodoz::protojson
