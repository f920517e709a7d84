#include "mime/message_parser.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "mime/charset.hpp"
#include "mime/header_text.hpp"
#include "mime/safe_html.hpp"

namespace qvx::mime {
namespace {

void InitGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

template <class T>
struct Unref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, Unref<T>>;

std::string Unfold(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    if (c == '\r' || c == '\n') continue;
    out.push_back(c);
  }
  return std::string(base::TrimSpace(out));
}

// Header text in UTF-8: raw 8-bit headers are mostly Windows-1252 when they are not UTF-8.
std::string HeaderToUtf8(std::string_view text) {
  if (IsValidUtf8(text)) return std::string(text);
  auto converted = ConvertToUtf8("windows-1252", text);
  return converted ? converted.value() : ValidUtf8(text);
}

std::string Str(const char* s) { return s ? std::string(s) : std::string(); }

std::string Lower(std::string s) { return base::ToLower(s); }

std::string PartBytes(GMimePart* part) {
  GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
  if (!wrapper) return "";
  GPtr<GMimeStream> mem(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(wrapper, mem.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
  return bytes ? std::string(reinterpret_cast<const char*>(bytes->data), bytes->len) : std::string();
}

std::string TextToUtf8(const std::string& bytes, const std::string& charset) {
  if (charset.empty()) return HeaderToUtf8(bytes);
  auto converted = ConvertToUtf8(charset, bytes);
  if (converted) return std::move(converted).value();
  base::log::Warning("mime: body charset", charset, converted.error());
  return HeaderToUtf8(bytes);
}

std::string MediaType(GMimeObject* obj) {
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  if (!ct) return "text/plain";
  return Lower(Str(g_mime_content_type_get_media_type(ct)) + "/" + Str(g_mime_content_type_get_media_subtype(ct)));
}

// A leaf's media type. A Content-Type field whose type is not "type/subtype" (such as a bare
// "text") is read as text/plain, the default for a field that cannot be read (RFC 2045, 5.2);
// GMime would take it for application/octet-stream and the body would become an attachment.
std::string LeafMediaType(GMimeObject* obj) {
  const std::string field = Str(g_mime_object_get_header(obj, "Content-Type"));
  if (!field.empty()) {
    const std::string_view type = base::TrimSpace(std::string_view(field).substr(0, field.find(';')));
    if (std::count(type.begin(), type.end(), '/') != 1) return "text/plain";
  }
  return MediaType(obj);
}

// The charset parameter of a leaf's Content-Type, also when GMime could not read its type.
std::string CharsetOf(GMimeObject* obj) {
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  std::string charset = Str(ct ? g_mime_content_type_get_parameter(ct, "charset") : nullptr);
  if (!charset.empty()) return charset;
  const std::string field = Str(g_mime_object_get_header(obj, "Content-Type"));
  const auto semi = field.find(';');
  if (semi == std::string::npos) return "";
  GPtr<GMimeParamList> params(g_mime_param_list_parse(nullptr, field.c_str() + semi + 1));
  GMimeParam* p = params ? g_mime_param_list_get_parameter(params.get(), "charset") : nullptr;
  return Str(p ? g_mime_param_get_value(p) : nullptr);
}

struct Walker {
  ParsedMessage& out;
  int depth = 0;

  void AppendBody(std::string& body, std::string text) {
    if (!body.empty() && !text.empty()) body.push_back('\n');
    body += text;
  }

  MessagePart Describe(GMimeObject* obj) {
    MessagePart p;
    p.content_type = MediaType(obj);
    p.content_id = Unfold(Str(g_mime_object_get_header(obj, "Content-ID")));
    p.x_attachment_id = Unfold(Str(g_mime_object_get_header(obj, "X-Attachment-Id")));
    return p;
  }

  void AddPart(GMimeObject* obj, MessagePart p, bool in_related) {
    const std::string disposition = Lower(Str(g_mime_object_get_disposition(obj)));
    const bool is_inline = disposition == "inline" || (disposition.empty() && in_related && !p.content_id.empty());
    (is_inline ? out.inlines : out.attachments).push_back(std::move(p));
  }

  void Leaf(GMimePart* part, bool in_related, bool in_encrypted) {
    GMimeObject* obj = GMIME_OBJECT(part);
    MessagePart p = Describe(obj);
    p.content_type = LeafMediaType(obj);
    p.file_name = HeaderToUtf8(Str(g_mime_part_get_filename(part)));
    const std::string disposition = Lower(Str(g_mime_object_get_disposition(obj)));
    if (in_encrypted) {
      if (p.content_type == "application/pgp-encrypted") return;  // the version part
      p.content = PartBytes(part);
      if (p.file_name == "message2.enc") {
        p.role = PartRole::kPasswordPart;
      } else if (p.content_type == "application/octet-stream" || p.file_name == "encrypted.asc") {
        p.role = PartRole::kEncryptedPayload;
      }
      out.attachments.push_back(std::move(p));
      return;
    }
    if (p.content_type == "application/pgp-signature") {
      p.content = PartBytes(part);
      p.role = PartRole::kSignature;
      out.attachments.push_back(std::move(p));
      return;
    }
    const bool is_text = p.content_type == "text/plain" || p.content_type == "text/html";
    std::string& body = p.content_type == "text/html" ? out.html : out.text;
    // A text part that names a file is still the body when it is marked inline and no body
    // came before it; later ones stay inline parts.
    const bool body_candidate =
        is_text && disposition != "attachment" &&
        (p.file_name.empty() || (disposition == "inline" && out.text.empty() && out.html.empty()));
    if (body_candidate) {
      AppendBody(body, TextToUtf8(PartBytes(part), CharsetOf(obj)));
      return;
    }
    p.content = PartBytes(part);
    AddPart(obj, std::move(p), in_related);
  }

  void Walk(GMimeObject* obj, bool in_related, bool in_encrypted) {
    if (!obj) return;
    if (++depth > 64) {  // nesting beyond any real message: stop descending
      --depth;
      return;
    }
    if (GMIME_IS_MULTIPART(obj)) {
      GMimeMultipart* mp = GMIME_MULTIPART(obj);
      const std::string type = MediaType(obj);
      const int count = g_mime_multipart_get_count(mp);
      if (count == 0 && !in_encrypted) {
        // A boundary that never occurs leaves every line in the preamble: show it as text.
        AppendBody(out.text, HeaderToUtf8(Str(g_mime_multipart_get_prologue(mp))));
      }
      for (int i = 0; i < count; ++i) {
        GMimeObject* child = g_mime_multipart_get_part(mp, i);
        const bool related_child = type == "multipart/related" && i > 0;
        Walk(child, related_child || (in_related && type != "multipart/related"), type == "multipart/encrypted");
      }
    } else if (GMIME_IS_MESSAGE_PART(obj)) {
      // A forwarded message stays one attachment holding the whole message.
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
      MessagePart p = Describe(obj);
      if (GMimeContentDisposition* d = g_mime_object_get_content_disposition(obj)) {
        p.file_name = HeaderToUtf8(Str(g_mime_content_disposition_get_parameter(d, "filename")));
      }
      if (p.file_name.empty()) {
        GMimeContentType* ct = g_mime_object_get_content_type(obj);
        p.file_name = HeaderToUtf8(Str(ct ? g_mime_content_type_get_parameter(ct, "name") : nullptr));
      }
      if (inner) {
        GMimeObject* inner_body = g_mime_message_get_mime_part(inner);
        const bool headerless = g_mime_header_list_get_count(g_mime_object_get_header_list(GMIME_OBJECT(inner))) == 0;
        if (headerless && inner_body && GMIME_IS_PART(inner_body) &&
            g_mime_header_list_get_count(g_mime_object_get_header_list(inner_body)) == 0) {
          // Content without a header block (a bounce's "Message removed"): its bytes as sent.
          p.content = PartBytes(GMIME_PART(inner_body));
        } else {
          char* text = g_mime_object_to_string(GMIME_OBJECT(inner), nullptr);
          p.content = Str(text);
          g_free(text);
        }
      }
      AddPart(obj, std::move(p), in_related);
    } else if (GMIME_IS_PART(obj)) {
      Leaf(GMIME_PART(obj), in_related, in_encrypted);
    }
    --depth;
  }
};

void CollectAddresses(InternetAddressList* list, std::vector<MailAddress>& out, int depth) {
  if (!list || depth > 4) return;
  const int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* ia = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_MAILBOX(ia)) {
      out.push_back({HeaderToUtf8(Str(internet_address_get_name(ia))),
                     HeaderToUtf8(Str(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia))))});
    } else if (INTERNET_ADDRESS_IS_GROUP(ia)) {
      CollectAddresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)), out, depth + 1);
    }
  }
}

// Lines GMime took for header fields and could not read: the start of each, by offset.
void NoteBadHeaderLine(gint64 offset, GMimeParserWarning code, const gchar*, gpointer data) {
  if (code == GMIME_CRIT_INVALID_HEADER_NAME && offset >= 0) static_cast<std::vector<gint64>*>(data)->push_back(offset);
}

GPtr<GMimeMessage> ConstructOnce(std::string_view raw, std::vector<gint64>& bad_lines) {
  std::unique_ptr<GMimeParserOptions, decltype(&g_mime_parser_options_free)> options(g_mime_parser_options_new(),
                                                                                     &g_mime_parser_options_free);
  g_mime_parser_options_set_warning_callback(options.get(), &NoteBadHeaderLine, &bad_lines);
  // GMime reads text up to a NUL as a C string in places; the bytes go in as a buffer.
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  return GPtr<GMimeMessage>(g_mime_parser_construct_message(parser.get(), options.get()));
}

bool LooksLikeHeaderField(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (char c : line.substr(0, colon)) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

// Where a header block ends without its blank line: the first unreadable line of a block after
// which no line reads as a header field until a blank line or the end. A stray line between
// fields is skipped as GMime does, and a mailbox file's "From " line is left to it.
std::optional<std::size_t> MissingSeparator(std::string_view text, std::vector<gint64> bad_lines) {
  std::sort(bad_lines.begin(), bad_lines.end());
  for (gint64 offset : bad_lines) {
    const auto at = static_cast<std::size_t>(offset);
    if (at >= text.size() || (at > 0 && text[at - 1] != '\n')) continue;
    std::string_view first = text.substr(at, std::min(text.find('\n', at), text.size()) - at);
    if (first.starts_with("From ") || LooksLikeHeaderField(first)) continue;
    bool fields_follow = false;
    for (std::size_t line = at; line < text.size();) {
      const auto end = std::min(text.find('\n', line), text.size());
      std::string_view content = text.substr(line, end - line);
      if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
      if (content.empty()) break;
      if (line != at && LooksLikeHeaderField(content)) {
        fields_follow = true;
        break;
      }
      line = end + 1;
    }
    if (!fields_follow) return at;
  }
  return std::nullopt;
}

// The message as GMime reads it, after giving each header block that runs into its body
// without the blank line (a whole message without header block included) that blank line, so
// the body's first lines are not taken for broken header fields and dropped.
GPtr<GMimeMessage> ConstructMessage(std::string_view raw) {
  constexpr int kMaxRepairs = 8;
  std::string repaired;
  std::string_view text = raw;
  for (int round = 0;; ++round) {
    std::vector<gint64> bad_lines;
    GPtr<GMimeMessage> message = ConstructOnce(text, bad_lines);
    const auto at = round < kMaxRepairs ? MissingSeparator(text, std::move(bad_lines)) : std::nullopt;
    if (!at) return message;
    const auto eol = text.find('\n', *at);
    const bool crlf = eol != std::string_view::npos && eol > 0 && text[eol - 1] == '\r';
    std::string next;
    next.reserve(text.size() + 2);
    next.append(text.substr(0, *at)).append(crlf ? "\r\n" : "\n").append(text.substr(*at));
    repaired = std::move(next);
    text = repaired;
  }
}

// The first body part of a multipart message with that boundary, taken from the raw text
// between the first delimiter line and the next one (the line end before a delimiter belongs
// to it), its line ends made CR LF. "" when the text has no such part.
std::string FirstBodyPart(std::string_view raw, std::string_view boundary) {
  if (boundary.empty()) return "";
  const std::string dash = "--" + std::string(boundary);
  // 0: not a delimiter line, 1: a delimiter, 2: the close delimiter.
  const auto delimiter = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with(dash)) return 0;
    line.remove_prefix(dash.size());
    const bool close = line.starts_with("--");
    if (close) line.remove_prefix(2);
    if (line.find_first_not_of(" \t") != std::string_view::npos) return 0;
    return close ? 2 : 1;
  };
  std::size_t pos = 0;
  // Past the header block, which ends with the first empty line.
  for (;;) {
    const std::size_t lf = raw.find('\n', pos);
    if (lf == std::string_view::npos) return "";
    const std::string_view line = raw.substr(pos, lf - pos);
    pos = lf + 1;
    if (line.empty() || line == "\r") break;
  }
  std::size_t start = std::string_view::npos;
  while (pos < raw.size()) {
    const std::size_t lf = raw.find('\n', pos);
    const std::string_view line = raw.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    if (const int kind = delimiter(line); kind != 0) {
      if (start == std::string_view::npos && kind == 2) return "";
      if (start != std::string_view::npos) {
        std::size_t end = pos;
        if (end > start) --end;                                  // the LF before the delimiter
        if (end > start && raw[end - 1] == '\r') --end;         // and its CR
        std::string part;
        const std::string_view bytes = raw.substr(start, end - start);
        part.reserve(bytes.size() + bytes.size() / 32);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
          if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) part.push_back('\r');
          part.push_back(bytes[i]);
        }
        return part;
      }
      if (lf == std::string_view::npos) return "";
      start = lf + 1;
    }
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  return "";
}

}  // namespace

std::string ParsedMessage::RawHeader(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (base::EqualsFold(n, name)) return v;
  }
  return "";
}

std::string ParsedMessage::Header(std::string_view name) const { return HeaderToUtf8(DecodeMailHeader(RawHeader(name))); }

std::vector<MailAddress> ParsedMessage::Addresses(std::string_view name) const {
  return ParseAddressList(RawHeader(name));
}

std::vector<MailAddress> ParseAddressList(std::string_view value) {
  InitGMime();
  std::vector<MailAddress> out;
  if (base::TrimSpace(value).empty()) return out;
  const std::string text(value);
  GPtr<InternetAddressList> list(internet_address_list_parse(nullptr, text.c_str()));
  CollectAddresses(list.get(), out, 0);
  return out;
}

std::string WithoutEnclosingQuotes(std::string_view name) {
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
  return std::string(name);
}

base::Result<ParsedMessage> ParseMessage(std::string_view raw) {
  InitGMime();
  GPtr<GMimeMessage> message = ConstructMessage(raw);
  if (!message) return base::MakeError("mime: no message could be read");
  ParsedMessage out;
  // GMime keeps the Content-* fields of the message with its top-level part.
  GMimeObject* top = g_mime_message_get_mime_part(message.get());
  for (GMimeObject* holder : {GMIME_OBJECT(message.get()), top}) {
    GMimeHeaderList* list = holder ? g_mime_object_get_header_list(holder) : nullptr;
    const int count = list ? g_mime_header_list_get_count(list) : 0;
    for (int i = 0; i < count; ++i) {
      GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
      out.headers.emplace_back(Str(g_mime_header_get_name(h)), Unfold(Str(g_mime_header_get_raw_value(h))));
    }
  }
  if (top && GMIME_IS_MULTIPART(top) && MediaType(top) == "multipart/signed") {
    out.signed_part = FirstBodyPart(raw, Str(g_mime_multipart_get_boundary(GMIME_MULTIPART(top))));
  }
  Walker walker{out};
  walker.Walk(top, false, false);
  if (out.text.empty() && !out.html.empty()) out.text = HtmlBodyToText(out.html);
  return out;
}

}  // namespace qvx::mime
