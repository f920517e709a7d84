/*
 * Parses rendered mail with GMime and copies what the tests compare into plain structs, so no
 * GMime object outlives a call. Both entry points initialise the library, build a parser over a
 * memory stream and release what they own at the end; ReadPart walks the part tree by recursion.
 * When GMime returns no object, the result keeps its defaults.
 */
#include "gmime_reader.hpp"

#include <gmime/gmime.h>

#include <mutex>

namespace qvx::test {
namespace {

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// Takes over a string that GMime allocated and frees it after the copy; g_free accepts null.
std::string Take(char* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// For strings that GMime still owns: they are copied, not freed, and null becomes empty because
// std::string must not be built from null.
std::string Str(const char* s) { return s ? s : ""; }

ParsedPart ReadPart(GMimeObject* obj) {
  ParsedPart part;
  GMimeContentType* type = g_mime_object_get_content_type(obj);
  part.mime_type = Take(g_mime_content_type_get_mime_type(type));
  GMimeParamList* params = g_mime_content_type_get_parameters(type);
  for (int i = 0; params && i < g_mime_param_list_length(params); ++i) {
    GMimeParam* p = g_mime_param_list_get_parameter_at(params, i);
    // A repeated parameter name keeps its last value.
    part.params[Str(g_mime_param_get_name(p))] = Str(g_mime_param_get_value(p));
  }
  part.content_id = Str(g_mime_object_get_content_id(obj));
  if (GMimeContentDisposition* d = g_mime_object_get_content_disposition(obj)) {
    part.disposition = Str(g_mime_content_disposition_get_disposition(d));
  }
  if (GMIME_IS_MULTIPART(obj)) {
    GMimeMultipart* mp = GMIME_MULTIPART(obj);
    for (int i = 0; i < g_mime_multipart_get_count(mp); ++i) part.children.push_back(ReadPart(g_mime_multipart_get_part(mp, i)));
  } else if (GMIME_IS_PART(obj)) {
    GMimePart* p = GMIME_PART(obj);
    part.filename = Str(g_mime_part_get_filename(p));
    if (GMimeDataWrapper* w = g_mime_part_get_content(p)) {
      GMimeStream* out = g_mime_stream_mem_new();
      // Writing the wrapper out undoes the transfer encoding, so base64 arrives as the original
      // bytes.
      g_mime_data_wrapper_write_to_stream(w, out);
      // The array belongs to the stream, so its bytes must be copied before the unref below.
      GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
      part.content.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
      g_object_unref(out);
    }
  }
  return part;
}

// Address groups are skipped, and a null list gives an empty result.
std::vector<std::string> Addresses(InternetAddressList* list) {
  std::vector<std::string> out;
  for (int i = 0; list && i < internet_address_list_length(list); ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_MAILBOX(a)) out.push_back(Str(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a))));
  }
  return out;
}

// The caller owns both the parser and the stream and must unref each.
GMimeParser* ParserFor(const std::string& bytes, GMimeStream** stream) {
  *stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
  return g_mime_parser_new_with_stream(*stream);
}

}  // namespace

ParsedMessage ParseWithGMime(const std::string& bytes) {
  InitOnce();
  ParsedMessage out;
  GMimeStream* stream = nullptr;
  GMimeParser* parser = ParserFor(bytes, &stream);
  GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
  if (msg) {
    out.ok = true;
    out.subject = Str(g_mime_message_get_subject(msg));
    InternetAddressList* from = g_mime_message_get_from(msg);
    if (from && internet_address_list_length(from) > 0) {
      InternetAddress* a = internet_address_list_get_address(from, 0);
      out.from_name = Str(internet_address_get_name(a));
      if (INTERNET_ADDRESS_IS_MAILBOX(a)) out.from_address = Str(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
    }
    out.to = Addresses(g_mime_message_get_to(msg));
    out.cc = Addresses(g_mime_message_get_cc(msg));
    out.bcc = Addresses(g_mime_message_get_bcc(msg));
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(msg));
    for (int i = 0; i < g_mime_header_list_get_count(headers); ++i) {
      GMimeHeader* h = g_mime_header_list_get_header_at(headers, i);
      // The list keeps repeats and order; the map holds only the last value of a repeated name.
      out.header_names.push_back(Str(g_mime_header_get_name(h)));
      out.headers[Str(g_mime_header_get_name(h))] = Str(g_mime_header_get_raw_value(h));
    }
    if (GMimeObject* body = g_mime_message_get_mime_part(msg)) out.body = ReadPart(body);
    // By now each string has been copied, as the borrowed pointers end with the message.
    g_object_unref(msg);
  }
  g_object_unref(parser);
  g_object_unref(stream);
  return out;
}

ParsedPart ParseEntityWithGMime(const std::string& bytes) {
  InitOnce();
  ParsedPart out;
  GMimeStream* stream = nullptr;
  GMimeParser* parser = ParserFor(bytes, &stream);
  if (GMimeObject* obj = g_mime_parser_construct_part(parser, nullptr)) {
    out = ReadPart(obj);
    g_object_unref(obj);
  }
  g_object_unref(parser);
  g_object_unref(stream);
  return out;
}

}  // namespace qvx::test
