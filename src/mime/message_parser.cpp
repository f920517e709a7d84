#include "mime/message_parser.hpp"

#include <gmime/gmime.h>

#include <mutex>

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
    const bool body_candidate = (p.content_type == "text/plain" || p.content_type == "text/html") &&
                                disposition != "attachment" && p.file_name.empty();
    if (body_candidate) {
      GMimeContentType* ct = g_mime_object_get_content_type(obj);
      const std::string charset = Str(ct ? g_mime_content_type_get_parameter(ct, "charset") : nullptr);
      std::string text = TextToUtf8(PartBytes(part), charset);
      AppendBody(p.content_type == "text/html" ? out.html : out.text, std::move(text));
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
        char* text = g_mime_object_to_string(GMIME_OBJECT(inner), nullptr);
        p.content = Str(text);
        g_free(text);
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

base::Result<ParsedMessage> ParseMessage(std::string_view raw) {
  InitGMime();
  // GMime reads text up to a NUL as a C string in places; the bytes go in as a buffer.
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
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
  Walker walker{out};
  walker.Walk(top, false, false);
  if (out.text.empty() && !out.html.empty()) out.text = HtmlBodyToText(out.html);
  return out;
}

}  // namespace qvx::mime
