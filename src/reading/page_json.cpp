/*
 * Serialises a JSON tree by appending to one output string. Dump walks the tree recursively and
 * sends keys and text values to String, which tries the quick Escaped pass first and falls back to
 * the library encoder if that refuses. Escaped relies on Sequence to judge each multi-byte
 * character, and restores the output before refusing, so the fallback never follows half-written
 * text.
 */
#include "reading/page_json.hpp"

#include <charconv>

namespace qvx::reading {

namespace {

using nlohmann::json;

// The default bounds fit any continuation byte; narrower ones are passed for the second byte after
// certain lead bytes.
bool Continuation(unsigned char c, unsigned char low = 0x80, unsigned char high = 0xBF) {
  return c >= low && c <= high;
}

// The length of the well-formed UTF-8 sequence of two to four bytes at `p` (before `end`), 0
// when there is none.
std::size_t Sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  std::size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 2;
    // The second byte is narrowed to refuse overlong forms after E0 and surrogates after ED: ED A0
    // 80 would be U+D800.
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 3;
    // Likewise F0 needs 90 or more to avoid an overlong form, and F4 stops at 8F because U+10FFFF
    // is the last code point.
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Here n counts the bytes after the lead, so more than n must remain. The length test comes
  // first to keep p[1] from being read past the end.
  if (static_cast<std::size_t>(end - p) <= n || !Continuation(p[1], low, high)) return 0;
  for (std::size_t i = 2; i <= n; ++i) {
    if (!Continuation(p[i])) return 0;
  }
  return n + 1;
}

// Writes `s` quoted and escaped as the encoder does when `s` is well-formed UTF-8; false,
// with `out` as it was, when it is not.
bool Escaped(const std::string& s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t mark = out.size();
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* plain = p;  // start of the bytes not yet written
  auto flush = [&](const unsigned char* upto) {
    out.append(reinterpret_cast<const char*>(plain), static_cast<std::size_t>(upto - plain));
  };
  while (p < end) {
    const unsigned char c = *p;
    if (c >= 0x80) {
      const std::size_t n = Sequence(p, end);
      if (n == 0) {
        // Drops the opening quote and anything flushed so far.
        out.resize(mark);
        return false;
      }
      p += n;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++p;
      continue;
    }
    // The pending run has to go out before the escape to keep the order. For a"b, this writes a,
    // then the escaped quote, and the next run starts at b.
    flush(p);
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    plain = ++p;
  }
  flush(end);
  out += '"';
  return true;
}

void Dump(const json& j, std::string& out);

// A text value passes its own node so the fallback can dump it directly; an object key has no node
// and is wrapped in a temporary one.
void String(const std::string& s, const json* node, std::string& out) {
  if (Escaped(s, out)) return;
  if (node) {
    out += node->dump(-1, ' ', false, json::error_handler_t::replace);
  } else {
    out += json(s).dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

template <class Int>
void Integer(Int v, std::string& out) {
  // The longest 64-bit integer takes 20 characters with its sign, so the conversion cannot run out
  // of room and ec needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void Dump(const json& j, std::string& out) {
  switch (j.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ',';
        first = false;
        String(it.key(), nullptr, out);
        out += ':';
        Dump(it.value(), out);
      }
      out += '}';
      return;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& value : j) {
        if (!first) out += ',';
        first = false;
        Dump(value, out);
      }
      out += ']';
      return;
    }
    case json::value_t::string:
      String(j.get_ref<const json::string_t&>(), &j, out);
      return;
    case json::value_t::boolean:
      out += j.get<bool>() ? "true" : "false";
      return;
    case json::value_t::null:
      out += "null";
      return;
    case json::value_t::number_integer:
      Integer(j.get<json::number_integer_t>(), out);
      return;
    // Unsigned values keep their own branch, as those above the signed 64-bit maximum would come
    // out negative otherwise.
    case json::value_t::number_unsigned:
      Integer(j.get<json::number_unsigned_t>(), out);
      return;
    default:  // floats and the rest: the encoder's own text
      out += j.dump(-1, ' ', false, json::error_handler_t::replace);
      return;
  }
}

}  // namespace

std::string CompactJson(const json& value) {
  std::string out;
  out.reserve(4096);
  Dump(value, out);
  return out;
}

void SendPageJson(web::Response& response, int status, const json& value) {
  response.Send(status, "application/json; charset=utf-8", CompactJson(value));
}

}  // namespace qvx::reading
