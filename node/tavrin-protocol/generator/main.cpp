// protoc-gen-tavrin: a protoc plugin that turns the .proto files of package tavrin.v1 into plain
// C++ value records with their own codec (see <tavrin/protocol/wire.hpp>).
//
// For every NAME.proto it writes tavrin/v1/NAME.hpp and tavrin/v1/NAME.cpp; with all files of one
// run it also writes tavrin/v1/messages.hpp, which includes every header.
//
// A field whose comment holds "[redact]" is a secret: the debug text shows its length only. With
// "[redact-url-token]" it is an address whose "token" query value the debug text hides.
#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/plugin.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace gp = google::protobuf;
using gp::Descriptor;
using gp::EnumDescriptor;
using gp::FieldDescriptor;
using gp::FileDescriptor;
using gp::OneofDescriptor;

namespace {

const std::set<std::string> kKeywords = {"alignas",       "alignof",     "and",
                                         "and_eq",        "asm",         "auto",
                                         "bitand",        "bitor",       "bool",
                                         "break",         "case",        "catch",
                                         "char",          "char8_t",     "char16_t",
                                         "char32_t",      "class",       "compl",
                                         "concept",       "const",       "consteval",
                                         "constexpr",     "constinit",   "const_cast",
                                         "continue",      "co_await",    "co_return",
                                         "co_yield",      "decltype",    "default",
                                         "delete",        "do",          "double",
                                         "dynamic_cast",  "else",        "enum",
                                         "explicit",      "export",      "extern",
                                         "false",         "float",       "for",
                                         "friend",        "goto",        "if",
                                         "inline",        "int",         "long",
                                         "mutable",       "namespace",   "new",
                                         "noexcept",      "not",         "not_eq",
                                         "nullptr",       "operator",    "or",
                                         "or_eq",         "private",     "protected",
                                         "public",        "register",    "reinterpret_cast",
                                         "requires",      "return",      "short",
                                         "signed",        "sizeof",      "static",
                                         "static_assert", "static_cast", "struct",
                                         "switch",        "template",    "this",
                                         "thread_local",  "throw",       "true",
                                         "try",           "typedef",     "typeid",
                                         "typename",      "union",       "unsigned",
                                         "using",         "virtual",     "void",
                                         "volatile",      "wchar_t",     "while",
                                         "xor",           "xor_eq"};

const std::set<std::string> kReserved = {
    "encode", "encoded_length", "encode_to_bytes", "decode",      "merge_from",
    "clear",  "debug_text",     "write",           "merge_field", "debug",
    "kName",  "write_json",     "merge_json",      "to_json",     "from_json"};

enum class Redact { None, Secret, UrlToken };

struct Out {
  std::string text;
  Out& operator<<(const std::string& s) {
    text += s;
    return *this;
  }
  Out& operator<<(const char* s) {
    text += s;
    return *this;
  }
  Out& operator<<(std::size_t n) {
    text += std::to_string(n);
    return *this;
  }
  Out& operator<<(int n) {
    text += std::to_string(n);
    return *this;
  }
};

std::string base_name(const std::string& proto_path) {
  std::string name = proto_path;
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  if (name.size() > 6 && name.substr(name.size() - 6) == ".proto") name.resize(name.size() - 6);
  return name;
}

std::string camel(const std::string& snake) {
  std::string out;
  bool up = true;
  for (char c : snake) {
    if (c == '_') {
      up = true;
      continue;
    }
    out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    up = false;
  }
  return out;
}

std::string upper_snake(const std::string& camel_name) {
  std::string out;
  for (std::size_t i = 0; i < camel_name.size(); ++i) {
    char c = camel_name[i];
    if (std::isupper(static_cast<unsigned char>(c)) && i > 0) out += '_';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string cpp_name(const std::string& name) { return kKeywords.count(name) ? name + "_" : name; }

// The enumeration's value names without the enumeration's own prefix, in CamelCase: the names that
// the debug text shows (BACKEND_VULKAN -> Vulkan, PLAN_MODE_EVERY_DEVICE -> EveryDevice).
std::string short_value_name(const gp::EnumValueDescriptor* v) {
  const std::string prefix = upper_snake(v->type()->name()) + "_";
  std::string n = v->name();
  if (n.rfind(prefix, 0) == 0 && n.size() > prefix.size()) n = n.substr(prefix.size());
  return camel(n);
}

std::string key_bytes(int tag, int wire) {
  std::uint64_t key = (static_cast<std::uint64_t>(tag) << 3) | static_cast<std::uint64_t>(wire);
  std::string out;
  do {
    std::uint8_t b = key & 0x7F;
    key >>= 7;
    if (key) b |= 0x80;
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", b);
    if (!out.empty()) out += ", ";
    out += buf;
  } while (key);
  return out;
}

std::size_t key_length(int tag) {
  std::uint64_t key = static_cast<std::uint64_t>(tag) << 3;
  std::size_t n = 1;
  while (key >= 0x80) {
    key >>= 7;
    ++n;
  }
  return n;
}

int wire_of(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_DOUBLE: return 1;
    case FieldDescriptor::TYPE_FLOAT: return 5;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE: return 2;
    default: return 0;
  }
}

const char* wire_enum(int wire) {
  switch (wire) {
    case 1: return "protocol::WireType::SixtyFourBit";
    case 2: return "protocol::WireType::LengthDelimited";
    case 5: return "protocol::WireType::ThirtyTwoBit";
    default: return "protocol::WireType::Varint";
  }
}

bool is_varint(const FieldDescriptor* f) { return wire_of(f) == 0; }
bool is_fixed(const FieldDescriptor* f) { return wire_of(f) == 1 || wire_of(f) == 5; }
bool is_numeric(const FieldDescriptor* f) { return is_varint(f) || is_fixed(f); }

std::string element_type(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_DOUBLE: return "double";
    case FieldDescriptor::TYPE_FLOAT: return "float";
    case FieldDescriptor::TYPE_INT64: return "std::int64_t";
    case FieldDescriptor::TYPE_UINT64: return "std::uint64_t";
    case FieldDescriptor::TYPE_INT32: return "std::int32_t";
    case FieldDescriptor::TYPE_UINT32: return "std::uint32_t";
    case FieldDescriptor::TYPE_BOOL: return "bool";
    case FieldDescriptor::TYPE_STRING: return "std::string";
    case FieldDescriptor::TYPE_BYTES: return "tavrin::Bytes";
    case FieldDescriptor::TYPE_ENUM: return f->enum_type()->name();
    case FieldDescriptor::TYPE_MESSAGE: return f->message_type()->name();
    default: return "";
  }
}

// The 64-bit pattern that a varint field writes for the value `v`.
std::string varint_expr(const FieldDescriptor* f, const std::string& v) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_INT64: return "static_cast<std::uint64_t>(" + v + ")";
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_ENUM:
      return "protocol::int32_bits(static_cast<std::int32_t>(" + v + "))";
    case FieldDescriptor::TYPE_BOOL: return "static_cast<std::uint64_t>(" + v + " ? 1 : 0)";
    default: return "static_cast<std::uint64_t>(" + v + ")";
  }
}

// `reader` names the protocol::Reader in the generated code.
std::string reader_call(const FieldDescriptor* f, const std::string& type,
                        const std::string& target, const std::string& reader = "r") {
  switch (f->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
      return "protocol::read_double(" + reader + ", " + type + ", " + target + ")";
    case FieldDescriptor::TYPE_FLOAT:
      return "protocol::read_float(" + reader + ", " + type + ", " + target + ")";
    case FieldDescriptor::TYPE_INT64:
      return "protocol::read_int64(" + reader + ", " + type + ", " + target + ")";
    case FieldDescriptor::TYPE_UINT64:
      return "protocol::read_uint64(" + reader + ", " + type + ", " + target + ")";
    case FieldDescriptor::TYPE_INT32:
      return "protocol::read_int32(" + reader + ", " + type + ", " + target + ")";
    case FieldDescriptor::TYPE_UINT32:
      return "protocol::read_uint32(" + reader + ", " + type + ", " + target + ")";
    case FieldDescriptor::TYPE_BOOL:
      return "protocol::read_bool(" + reader + ", " + type + ", " + target + ")";
    case FieldDescriptor::TYPE_STRING:
      return "protocol::read_string(" + reader + ", " + type + ", " + target + ")";
    case FieldDescriptor::TYPE_BYTES:
      return "protocol::read_bytes(" + reader + ", " + type + ", " + target + ")";
    case FieldDescriptor::TYPE_ENUM:
      return "protocol::read_enum(" + reader + ", " + type + ", " + target + ")";
    default: return "false";
  }
}

Redact redaction(const FieldDescriptor* f) {
  gp::SourceLocation loc;
  if (!f->GetSourceLocation(&loc)) return Redact::None;
  const std::string text = loc.leading_comments + loc.trailing_comments;
  if (text.find("[redact-url-token]") != std::string::npos) return Redact::UrlToken;
  if (text.find("[redact]") != std::string::npos) return Redact::Secret;
  return Redact::None;
}

// ---------------------------------------------------------------------------------------------
// Per-value code pieces. `v` names the value (a field or a loop variable).

// Length of one value written with its key, always (for oneof members and repeated elements).
std::string value_length(const FieldDescriptor* f, const std::string& v, std::size_t keylen) {
  const std::string k = std::to_string(keylen);
  switch (f->type()) {
    case FieldDescriptor::TYPE_DOUBLE: return k + " + 8";
    case FieldDescriptor::TYPE_FLOAT: return k + " + 4";
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
      return k + " + protocol::varint_length(" + v + ".size()) + " + v + ".size()";
    case FieldDescriptor::TYPE_MESSAGE: return "";  // handled by the caller
    default: return k + " + protocol::varint_length(" + varint_expr(f, v) + ")";
  }
}

// Writes one value after its key bytes.
std::string value_write(const FieldDescriptor* f, const std::string& v, const std::string& key) {
  std::string out = "    { static constexpr std::uint8_t k[] = {" + key +
                    "}; p = protocol::put_raw(p, k, sizeof k); }\n";
  switch (f->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
      out += "    p = protocol::put_double(p, " + v + ");\n";
      break;
    case FieldDescriptor::TYPE_FLOAT: out += "    p = protocol::put_float(p, " + v + ");\n"; break;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
      out += "    p = protocol::put_varint(p, " + v + ".size());\n";
      out += "    p = protocol::put_raw(p, " + v + ".data(), " + v + ".size());\n";
      break;
    case FieldDescriptor::TYPE_MESSAGE:
      out += "    p = protocol::put_varint(p, " + v + ".encoded_length());\n";
      out += "    p = " + v + ".write(p);\n";
      break;
    default: out += "    p = protocol::put_varint(p, " + varint_expr(f, v) + ");\n";
  }
  return out;
}

std::string default_test(const FieldDescriptor* f, const std::string& v) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FLOAT: return v + " != 0";  // NaN is written, +0.0 and -0.0 are not
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES: return "!" + v + ".empty()";
    case FieldDescriptor::TYPE_BOOL: return v;
    case FieldDescriptor::TYPE_ENUM: return "static_cast<std::int32_t>(" + v + ") != 0";
    case FieldDescriptor::TYPE_MESSAGE: return "!(" + v + " == " + element_type(f) + "{})";
    default: return v + " != 0";
  }
}

std::string debug_value(const FieldDescriptor* f, const std::string& v, Redact redact) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FLOAT: return "protocol::debug_float(out, " + v + ");";
    case FieldDescriptor::TYPE_BOOL: return "out += " + v + " ? \"true\" : \"false\";";
    case FieldDescriptor::TYPE_STRING:
      if (redact == Redact::Secret) return "protocol::debug_redacted(out, " + v + ".size());";
      if (redact == Redact::UrlToken) return "protocol::debug_url(out, " + v + ");";
      return "protocol::debug_string(out, " + v + ");";
    case FieldDescriptor::TYPE_BYTES:
      if (redact != Redact::None) return "protocol::debug_redacted(out, " + v + ".size());";
      return "protocol::debug_bytes(out, " + v + ");";
    case FieldDescriptor::TYPE_ENUM: return "debug_enum(out, " + v + ");";
    case FieldDescriptor::TYPE_MESSAGE: return v + ".debug(out);";
    default: return "out += std::to_string(" + v + ");";
  }
}

// The JSON form's code names its locals with a trailing "_", which no field's name has, so that
// none hides a field.

// Writes one value of the JSON form to the json::Writer `w_`.
std::string json_write_value(const FieldDescriptor* f, const std::string& v) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_DOUBLE: return "protocol::json_double(w_, " + v + ");";
    case FieldDescriptor::TYPE_FLOAT: return "protocol::json_float(w_, " + v + ");";
    case FieldDescriptor::TYPE_INT64: return "protocol::json_int64(w_, " + v + ");";
    case FieldDescriptor::TYPE_UINT64: return "protocol::json_uint64(w_, " + v + ");";
    case FieldDescriptor::TYPE_INT32: return "w_.i64(" + v + ");";
    case FieldDescriptor::TYPE_UINT32: return "w_.u64(" + v + ");";
    case FieldDescriptor::TYPE_BOOL: return "w_.boolean(" + v + ");";
    case FieldDescriptor::TYPE_STRING: return "w_.string(" + v + ");";
    case FieldDescriptor::TYPE_BYTES: return "protocol::json_bytes(w_, " + v + ");";
    case FieldDescriptor::TYPE_ENUM:
      return "if (auto name_ = value_name(" + v +
             "); !name_.empty()) w_.string(name_); else w_.i64(static_cast<std::int32_t>(" + v +
             "));";
    case FieldDescriptor::TYPE_MESSAGE: return v + ".write_json(w_);";
    default: return "";
  }
}

// Reads the JSON value `j` into `target`: an expression that is false on a fault.
std::string json_read_value(const FieldDescriptor* f, const std::string& j,
                            const std::string& target) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_ENUM:
      return "protocol::json_read_enum<" + element_type(f) + ">(" + j + ", " + target +
             ", &value_by_name<" + element_type(f) + ">, fault_)";
    case FieldDescriptor::TYPE_MESSAGE:
      return target + ".merge_json(" + j + ", fault_, depth_ + 1)";
    default: return "protocol::json_read(" + j + ", " + target + ", fault_)";
  }
}

// ---------------------------------------------------------------------------------------------

class Generator : public gp::compiler::CodeGenerator {
 public:
  bool Generate(const FileDescriptor* file, const std::string& parameter,
                gp::compiler::GeneratorContext* ctx, std::string* error) const override {
    (void)parameter;
    if (file->package() != "tavrin.v1") {
      *error = file->name() + ": only the package tavrin.v1 is generated";
      return false;
    }
    for (int i = 0; i < file->message_type_count(); ++i) {
      if (!check_message(file->message_type(i), error)) return false;
    }
    const std::string name = base_name(file->name());
    std::vector<const Descriptor*> order;
    if (!ordered(file, order, error)) return false;
    write(ctx, "tavrin/v1/" + name + ".hpp", header(file, order));
    write(ctx, "tavrin/v1/" + name + ".cpp", source(file));
    return true;
  }

  bool GenerateAll(const std::vector<const FileDescriptor*>& files, const std::string& parameter,
                   gp::compiler::GeneratorContext* ctx, std::string* error) const override {
    Out all;
    all << "#pragma once\n// Generated by protoc-gen-tavrin: every message of tavrin.v1.\n";
    for (const FileDescriptor* f : files) {
      if (!Generate(f, parameter, ctx, error)) return false;
      all << "#include \"tavrin/v1/" << base_name(f->name()) << ".hpp\"\n";
    }
    write(ctx, "tavrin/v1/messages.hpp", all.text);
    return true;
  }

  std::uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }

 private:
  static void write(gp::compiler::GeneratorContext* ctx, const std::string& path,
                    const std::string& text) {
    std::unique_ptr<gp::io::ZeroCopyOutputStream> stream(ctx->Open(path));
    void* data;
    int size;
    std::size_t at = 0;
    while (at < text.size() && stream->Next(&data, &size)) {
      const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size), text.size() - at);
      std::memcpy(data, text.data() + at, n);
      at += n;
      if (n < static_cast<std::size_t>(size)) stream->BackUp(size - static_cast<int>(n));
    }
  }

  static bool check_message(const Descriptor* m, std::string* error) {
    for (int i = 0; i < m->nested_type_count(); ++i) {
      if (!m->nested_type(i)->options().map_entry()) {
        *error = m->full_name() + ": nested message types are not supported";
        return false;
      }
    }
    if (m->enum_type_count() != 0) {
      *error = m->full_name() + ": nested enumerations are not supported";
      return false;
    }
    for (int i = 0; i < m->field_count(); ++i) {
      const FieldDescriptor* f = m->field(i);
      if (element_type(f).empty()) {
        *error = f->full_name() + ": this field type is not supported";
        return false;
      }
      if (f->has_presence() && !f->message_type() && !f->containing_oneof()) {
        *error = f->full_name() + ": optional scalars are not supported";
        return false;
      }
      if (f->real_containing_oneof() == nullptr && f->containing_oneof() != nullptr) {
        *error = f->full_name() + ": optional scalars are not supported";
        return false;
      }
      if (kReserved.count(f->name()) || kReserved.count("has_" + f->name()) ||
          kReserved.count("set_" + f->name())) {
        *error = f->full_name() + ": the field's name is taken by a message operation";
        return false;
      }
      if (f->real_containing_oneof() && camel(f->name()) == "Name") {
        *error = f->full_name() + ": a oneof member may not be called name";
        return false;
      }
      if (f->message_type() && f->message_type()->file()->package() != "tavrin.v1" &&
          !f->message_type()->options().map_entry()) {
        *error = f->full_name() + ": messages of other packages are not supported";
        return false;
      }
    }
    return true;
  }

  // Messages in an order in which a message comes after every message of its file that it holds:
  // lists, maps and oneof members need the complete type. A message field (an Optional) may also
  // refer to a message defined later, which is how a message reaches itself (a plan's backups).
  static bool ordered(const FileDescriptor* file, std::vector<const Descriptor*>& out,
                      std::string* error) {
    std::map<const Descriptor*, int> state;  // 1 in progress, 2 done
    std::function<bool(const Descriptor*)> visit = [&](const Descriptor* m) {
      state[m] = 1;
      for (int i = 0; i < m->field_count(); ++i) {
        const FieldDescriptor* f = m->field(i);
        const Descriptor* dep = f->message_type();
        bool strong = f->is_repeated() || f->real_containing_oneof();
        if (f->is_map()) {
          dep = f->message_type()->map_value()->message_type();
          strong = true;
        }
        if (!dep || dep->file() != file || state[dep] == 2) continue;
        if (state[dep] == 1) {
          if (strong) {
            *error = m->full_name() + ": holds " + dep->full_name() +
                     " in a cycle other than through a message field";
            return false;
          }
          continue;
        }
        if (!visit(dep)) return false;
      }
      state[m] = 2;
      out.push_back(m);
      return true;
    };
    for (int i = 0; i < file->message_type_count(); ++i) {
      if (state[file->message_type(i)] == 0 && !visit(file->message_type(i))) return false;
    }
    return true;
  }

  static std::string field_type(const FieldDescriptor* f) {
    if (f->is_map()) {
      return "std::map<" + element_type(f->message_type()->map_key()) + ", " +
             element_type(f->message_type()->map_value()) + ">";
    }
    if (f->is_repeated()) return "std::vector<" + element_type(f) + ">";
    if (f->message_type()) return "protocol::Optional<" + element_type(f) + ">";
    return element_type(f);
  }

  static std::string field_init(const FieldDescriptor* f) {
    // Every member has an initializer, so designated initializers may leave any of them out.
    if (f->is_repeated() || f->message_type()) return "{}";
    switch (f->type()) {
      case FieldDescriptor::TYPE_STRING:
      case FieldDescriptor::TYPE_BYTES: return "{}";
      case FieldDescriptor::TYPE_BOOL: return " = false";
      case FieldDescriptor::TYPE_ENUM: return " = static_cast<" + element_type(f) + ">(0)";
      default: return " = 0";
    }
  }

  static std::string variant_type(const OneofDescriptor* o) {
    std::string t = "std::variant<std::monostate";
    for (int i = 0; i < o->field_count(); ++i) t += ", " + element_type(o->field(i));
    return t + ">";
  }

  // ------------------------------------------------------------------------------------------
  std::string header(const FileDescriptor* file,
                     const std::vector<const Descriptor*>& order) const {
    Out h;
    h << "#pragma once\n// Generated by protoc-gen-tavrin from " << file->name()
      << ": do not edit.\n//\n"
      << "// Every message is a plain value record with these operations:\n"
      << "//   encode(out)          appends the encoding to a byte buffer\n"
      << "//   encoded_length()     the exact number of bytes that encode writes\n"
      << "//   encode_to_bytes()    a new buffer holding the encoding, allocated once\n"
      << "//   decode(bytes)        the message, or a DecodeError naming the path to the fault\n"
      << "//   merge_from(bytes)    decodes further input into this message (unchanged on "
         "failure)\n"
      << "//   clear()              every field back to its default\n"
      << "//   debug_text()         the message's name and fields, secrets shown by length only\n"
      << "// Scalars are plain members; a message-typed field is a protocol::Optional (absent or "
         "present,\n"
      << "// read like std::optional); repeated fields are std::vector and maps std::map. A oneof "
         "is a\n"
      << "// std::variant whose index 0 (std::monostate) means no member is set and whose index k "
         "is\n"
      << "// the k-th member in declaration order; each member has the accessors has_NAME(), "
         "NAME()\n"
      << "// (a pointer, null when another member is set) and set_NAME(value), and a constant for "
         "its\n"
      << "// index (kPiece for the member piece), so two members of one type stay apart.\n"
      << "// Enumeration fields hold any 32-bit number: a value outside the table survives a "
         "round\n"
      << "// trip. value_name gives a listed value's protobuf name, short_name its debug-text "
         "name.\n";
    h << "#include <cstddef>\n#include <cstdint>\n#include <map>\n#include <optional>\n#include "
         "<span>\n"
      << "#include <string>\n#include <string_view>\n#include <variant>\n#include <vector>\n\n"
      << "#include \"tavrin/protocol/json_form.hpp\"\n#include \"tavrin/protocol/wire.hpp\"\n";
    for (int i = 0; i < file->dependency_count(); ++i) {
      h << "#include \"tavrin/v1/" << base_name(file->dependency(i)->name()) << ".hpp\"\n";
    }
    h << "\nnamespace tavrin::v1 {\n\n";

    for (int i = 0; i < file->enum_type_count(); ++i) {
      const EnumDescriptor* e = file->enum_type(i);
      h << "enum " << e->name() << " : std::int32_t {\n";
      for (int j = 0; j < e->value_count(); ++j) {
        h << "  " << e->value(j)->name() << " = " << e->value(j)->number() << ",\n";
      }
      h << "};\n";
      h << "// The protobuf name of a listed value (\"" << e->value(0)->name()
        << "\"); empty for any other number.\n";
      h << "std::string_view value_name(" << e->name() << " value);\n";
      h << "// As value_name, but a number outside the table reads as the name of value 0, as "
           "printed names do.\n";
      h << "std::string_view printed_name(" << e->name() << " value);\n";
      h << "// The name that debug texts show (\"" << short_value_name(e->value(0))
        << "\"); empty for any other number.\n";
      h << "std::string_view short_name(" << e->name() << " value);\n";
      h << "template <>\nstd::optional<" << e->name() << "> value_by_name<" << e->name()
        << ">(std::string_view name);\n";
      h << "void debug_enum(std::string& out, " << e->name() << " value);\n\n";
    }

    for (int i = 0; i < file->message_type_count(); ++i)
      h << "struct " << file->message_type(i)->name() << ";\n";
    h << "\n";

    for (const Descriptor* m : order) {
      const std::string n = m->name();
      h << "struct " << n << " {\n";
      for (int i = 0; i < m->field_count(); ++i) {
        const FieldDescriptor* f = m->field(i);
        if (f->real_containing_oneof()) {
          const OneofDescriptor* o = f->real_containing_oneof();
          if (o->field(0) != f) continue;
          h << "  // oneof " << o->name() << ": std::monostate (index 0) while no member is set.\n";
          h << "  " << variant_type(o) << " " << cpp_name(o->name()) << "{};\n";
          for (int j = 0; j < o->field_count(); ++j) {
            const FieldDescriptor* g = o->field(j);
            const std::string t = element_type(g);
            const std::string k = "k" + camel(g->name());
            const std::string on = cpp_name(o->name());
            h << "  static constexpr std::size_t " << k << " = " << (j + 1) << ";\n";
            h << "  bool has_" << g->name() << "() const { return " << on << ".index() == " << k
              << "; }\n";
            h << "  const " << t << "* " << cpp_name(g->name()) << "() const { return std::get_if<"
              << k << ">(&" << on << "); }\n";
            h << "  " << t << "* " << cpp_name(g->name()) << "() { return std::get_if<" << k
              << ">(&" << on << "); }\n";
            h << "  " << t << "& set_" << g->name() << "(" << t << " value = {}) { return " << on
              << ".template emplace<" << k << ">(std::move(value)); }\n";
          }
          continue;
        }
        h << "  " << field_type(f) << " " << cpp_name(f->name()) << field_init(f) << ";\n";
      }
      h << "\n  static constexpr std::string_view kName = \"" << n << "\";\n"
        << "  void encode(tavrin::Bytes& out) const;\n"
        << "  std::size_t encoded_length() const;\n"
        << "  tavrin::Bytes encode_to_bytes() const;\n"
        << "  static protocol::DecodeResult<" << n
        << "> decode(std::span<const std::uint8_t> input);\n"
        << "  protocol::DecodeResult<void> merge_from(std::span<const std::uint8_t> input);\n"
        << "  void clear();\n"
        << "  std::string debug_text() const;\n"
        << "  friend bool operator==(const " << n << "&, const " << n << "&) = default;\n\n"
        << "  // Codec internals, used by the messages that hold this one.\n"
        << "  std::uint8_t* write(std::uint8_t* p) const;\n"
        << "  bool merge_field(std::uint32_t tag, protocol::WireType type, protocol::Reader& r, "
           "int depth);\n"
        << "  void debug(std::string& out) const;\n\n"
        << "  // The JSON form (see <tavrin/protocol/json_form.hpp>).\n"
        << "  void write_json(tavrin::json::Writer& w_) const;\n"
        << "  std::string to_json() const { return protocol::message_to_json(*this); }\n"
        << "  static tavrin::Result<" << n
        << "> from_json(std::string_view text) { return protocol::message_from_json<" << n
        << ">(text); }\n"
        << "  bool merge_json(const nlohmann::json& j_, protocol::JsonFault& fault_, int "
           "depth_);\n";
      h << "};\n\n";
    }
    h << "}  // namespace tavrin::v1\n";
    return h.text;
  }

  // ------------------------------------------------------------------------------------------
  std::string source(const FileDescriptor* file) const {
    Out c;
    c << "// Generated by protoc-gen-tavrin from " << file->name() << ": do not edit.\n"
      << "#include \"tavrin/v1/" << base_name(file->name()) << ".hpp\"\n\n"
      << "namespace tavrin::v1 {\n\n";

    for (int i = 0; i < file->enum_type_count(); ++i) emit_enum(c, file->enum_type(i));
    for (int i = 0; i < file->message_type_count(); ++i) {
      const Descriptor* m = file->message_type(i);
      emit_operations(c, m);
      emit_length(c, m);
      emit_write(c, m);
      emit_merge(c, m);
      emit_debug(c, m);
      emit_json_write(c, m);
      emit_json_read(c, m);
    }
    c << "}  // namespace tavrin::v1\n";
    return c.text;
  }

  static void emit_enum(Out& c, const EnumDescriptor* e) {
    const std::string n = e->name();
    c << "std::string_view value_name(" << n
      << " value) {\n  switch (static_cast<std::int32_t>(value)) {\n";
    for (int j = 0; j < e->value_count(); ++j) {
      c << "    case " << e->value(j)->number() << ": return \"" << e->value(j)->name() << "\";\n";
    }
    c << "    default: return {};\n  }\n}\n\n";
    c << "std::string_view printed_name(" << n << " value) {\n"
      << "  const std::string_view name = value_name(value);\n"
      << "  return name.empty() ? value_name(static_cast<" << n << ">(0)) : name;\n}\n\n";
    c << "std::string_view short_name(" << n
      << " value) {\n  switch (static_cast<std::int32_t>(value)) {\n";
    for (int j = 0; j < e->value_count(); ++j) {
      c << "    case " << e->value(j)->number() << ": return \"" << short_value_name(e->value(j))
        << "\";\n";
    }
    c << "    default: return {};\n  }\n}\n\n";
    c << "template <>\nstd::optional<" << n << "> value_by_name<" << n
      << ">(std::string_view name) {\n";
    for (int j = 0; j < e->value_count(); ++j) {
      c << "  if (name == \"" << e->value(j)->name() << "\") return " << e->value(j)->name()
        << ";\n";
    }
    c << "  return std::nullopt;\n}\n\n";
    c << "void debug_enum(std::string& out, " << n << " value) {\n"
      << "  const std::string_view name = short_name(value);\n"
      << "  if (name.empty()) {\n    out += std::to_string(static_cast<std::int32_t>(value));\n"
      << "  } else {\n    out += name;\n  }\n}\n\n";
  }

  static void emit_operations(Out& c, const Descriptor* m) {
    const std::string n = m->name();
    c << "void " << n
      << "::encode(tavrin::Bytes& out) const { protocol::encode_message(*this, out); }\n\n"
      << "tavrin::Bytes " << n
      << "::encode_to_bytes() const { return protocol::encode_message_to_bytes(*this); }\n\n"
      << "protocol::DecodeResult<" << n << "> " << n
      << "::decode(std::span<const std::uint8_t> input) {\n"
      << "  return protocol::decode_message<" << n << ">(input);\n}\n\n"
      << "protocol::DecodeResult<void> " << n
      << "::merge_from(std::span<const std::uint8_t> input) {\n"
      << "  return protocol::merge_message_from(*this, input);\n}\n\n"
      << "void " << n << "::clear() { *this = " << n << "{}; }\n\n"
      << "std::string " << n
      << "::debug_text() const {\n  std::string out;\n  debug(out);\n  return out;\n}\n\n";
  }

  static void emit_length(Out& c, const Descriptor* m) {
    c << "std::size_t " << m->name() << "::encoded_length() const {\n  std::size_t n = 0;\n";
    for (int i = 0; i < m->field_count(); ++i) {
      const FieldDescriptor* f = m->field(i);
      const std::string name = cpp_name(f->name());
      const std::size_t kl = key_length(f->number());
      const std::string k = std::to_string(kl);
      if (const OneofDescriptor* o = f->real_containing_oneof()) {
        const std::string v = "std::get<" + std::to_string(f->index_in_oneof() + 1) + ">(" +
                              cpp_name(o->name()) + ")";
        c << "  if (" << cpp_name(o->name()) << ".index() == " << (f->index_in_oneof() + 1)
          << ") {\n";
        if (f->message_type()) {
          c << "    const std::size_t m = " << v << ".encoded_length();\n"
            << "    n += " << k << " + protocol::varint_length(m) + m;\n";
        } else {
          c << "    n += " << value_length(f, v, kl) << ";\n";
        }
        c << "  }\n";
      } else if (f->is_map()) {
        const FieldDescriptor* kf = f->message_type()->map_key();
        const FieldDescriptor* vf = f->message_type()->map_value();
        c << "  for (const auto& [key, value] : " << name << ") {\n    std::size_t e = 0;\n";
        c << "    if (" << default_test(kf, "key") << ") e += " << value_length(kf, "key", 1)
          << ";\n";
        if (vf->message_type()) {
          c << "    if (" << default_test(vf, "value")
            << ") {\n      const std::size_t m = value.encoded_length();\n"
            << "      e += 1 + protocol::varint_length(m) + m;\n    }\n";
        } else {
          c << "    if (" << default_test(vf, "value") << ") e += " << value_length(vf, "value", 1)
            << ";\n";
        }
        c << "    n += " << k << " + protocol::varint_length(e) + e;\n  }\n";
      } else if (f->is_repeated()) {
        if (is_numeric(f)) {
          c << "  if (!" << name << ".empty()) {\n";
          if (f->type() == FieldDescriptor::TYPE_FLOAT) {
            c << "    const std::size_t m = 4 * " << name << ".size();\n";
          } else if (f->type() == FieldDescriptor::TYPE_DOUBLE) {
            c << "    const std::size_t m = 8 * " << name << ".size();\n";
          } else {
            c << "    std::size_t m = 0;\n    for (const auto v : " << name
              << ") m += protocol::varint_length(" << varint_expr(f, "v") << ");\n";
          }
          c << "    n += " << k << " + protocol::varint_length(m) + m;\n  }\n";
        } else if (f->message_type()) {
          c << "  for (const auto& v : " << name
            << ") {\n    const std::size_t m = v.encoded_length();\n"
            << "    n += " << k << " + protocol::varint_length(m) + m;\n  }\n";
        } else {
          c << "  for (const auto& v : " << name << ") n += " << value_length(f, "v", kl) << ";\n";
        }
      } else if (f->message_type()) {
        c << "  if (" << name << ") {\n    const std::size_t m = " << name
          << "->encoded_length();\n"
          << "    n += " << k << " + protocol::varint_length(m) + m;\n  }\n";
      } else {
        c << "  if (" << default_test(f, name) << ") n += " << value_length(f, name, kl) << ";\n";
      }
    }
    c << "  return n;\n}\n\n";
  }

  static void emit_write(Out& c, const Descriptor* m) {
    c << "std::uint8_t* " << m->name() << "::write(std::uint8_t* p) const {\n";
    std::vector<const FieldDescriptor*> fields;
    for (int i = 0; i < m->field_count(); ++i) fields.push_back(m->field(i));
    std::sort(fields.begin(), fields.end(),
              [](auto a, auto b) { return a->number() < b->number(); });
    for (const FieldDescriptor* f : fields) {
      const std::string name = cpp_name(f->name());
      const std::string key =
          key_bytes(f->number(), f->is_packed() || f->is_map() ? 2 : wire_of(f));
      if (const OneofDescriptor* o = f->real_containing_oneof()) {
        const std::string v = "std::get<" + std::to_string(f->index_in_oneof() + 1) + ">(" +
                              cpp_name(o->name()) + ")";
        c << "  if (" << cpp_name(o->name()) << ".index() == " << (f->index_in_oneof() + 1)
          << ") {\n";
        c << value_write(f, v, key) << "  }\n";
      } else if (f->is_map()) {
        const FieldDescriptor* kf = f->message_type()->map_key();
        const FieldDescriptor* vf = f->message_type()->map_value();
        c << "  for (const auto& [key, value] : " << name << ") {\n    std::size_t e = 0;\n";
        c << "    const bool has_key = " << default_test(kf, "key") << ";\n";
        c << "    const bool has_value = " << default_test(vf, "value") << ";\n";
        c << "    if (has_key) e += " << value_length(kf, "key", 1) << ";\n";
        if (vf->message_type()) {
          c << "    if (has_value) {\n      const std::size_t m = value.encoded_length();\n"
            << "      e += 1 + protocol::varint_length(m) + m;\n    }\n";
        } else {
          c << "    if (has_value) e += " << value_length(vf, "value", 1) << ";\n";
        }
        c << "    { static constexpr std::uint8_t k[] = {" << key
          << "}; p = protocol::put_raw(p, k, sizeof k); }\n";
        c << "    p = protocol::put_varint(p, e);\n";
        c << "    if (has_key) {\n"
          << value_write(kf, "key", key_bytes(1, wire_of(kf))) << "    }\n";
        c << "    if (has_value) {\n"
          << value_write(vf, "value", key_bytes(2, wire_of(vf))) << "    }\n";
        c << "  }\n";
      } else if (f->is_repeated()) {
        if (is_numeric(f)) {
          c << "  if (!" << name << ".empty()) {\n";
          c << "    { static constexpr std::uint8_t k[] = {" << key
            << "}; p = protocol::put_raw(p, k, sizeof k); }\n";
          if (f->type() == FieldDescriptor::TYPE_FLOAT) {
            c << "    p = protocol::put_varint(p, 4 * " << name << ".size());\n"
              << "    for (const auto v : " << name << ") p = protocol::put_float(p, v);\n";
          } else if (f->type() == FieldDescriptor::TYPE_DOUBLE) {
            c << "    p = protocol::put_varint(p, 8 * " << name << ".size());\n"
              << "    for (const auto v : " << name << ") p = protocol::put_double(p, v);\n";
          } else {
            c << "    std::size_t m = 0;\n    for (const auto v : " << name
              << ") m += protocol::varint_length(" << varint_expr(f, "v") << ");\n"
              << "    p = protocol::put_varint(p, m);\n"
              << "    for (const auto v : " << name << ") p = protocol::put_varint(p, "
              << varint_expr(f, "v") << ");\n";
          }
          c << "  }\n";
        } else {
          c << "  for (const auto& v : " << name << ") {\n" << value_write(f, "v", key) << "  }\n";
        }
      } else if (f->message_type()) {
        c << "  if (" << name << ") {\n" << value_write(f, "(*" + name + ")", key) << "  }\n";
      } else {
        c << "  if (" << default_test(f, name) << ") {\n" << value_write(f, name, key) << "  }\n";
      }
    }
    c << "  return p;\n}\n\n";
  }

  static void emit_merge(Out& c, const Descriptor* m) {
    const std::string mn = m->name();
    c << "bool " << mn
      << "::merge_field(std::uint32_t tag, protocol::WireType type, protocol::Reader& r, int "
         "depth) {\n";
    c << "  (void)depth;\n  switch (tag) {\n";
    for (int i = 0; i < m->field_count(); ++i) {
      const FieldDescriptor* f = m->field(i);
      const std::string name = cpp_name(f->name());
      const OneofDescriptor* o = f->real_containing_oneof();
      const std::string fail =
          "return r.fail_at(\"" + mn + "\", \"" + (o ? o->name() : f->name()) + "\");";
      c << "    case " << f->number() << ": {\n";
      if (o) {
        const std::string on = cpp_name(o->name());
        const std::string idx = std::to_string(f->index_in_oneof() + 1);
        const std::string t = element_type(f);
        const std::string read = f->message_type() ? "protocol::merge_message(r, type, v, depth)"
                                                   : reader_call(f, "type", "v");
        c << "      if (auto* held = std::get_if<" << idx << ">(&" << on << ")) {\n"
          << "        auto& v = *held;\n        if (!(" << read << ")) " << fail << "\n"
          << "      } else {\n        " << t << " v{};\n        if (!(" << read << ")) " << fail
          << "\n"
          << "        " << on << ".template emplace<" << idx << ">(std::move(v));\n      }\n";
      } else if (f->is_map()) {
        const FieldDescriptor* kf = f->message_type()->map_key();
        const FieldDescriptor* vf = f->message_type()->map_value();
        c << "      " << element_type(kf) << " key" << field_init(kf) << ";\n"
          << "      " << element_type(vf) << " value" << field_init(vf) << ";\n"
          << "      const bool ok = protocol::merge_map_entry(r, type, depth, [&](std::uint32_t t, "
             "protocol::WireType w, int d) {\n"
          << "        (void)d;\n"
          << "        switch (t) {\n"
          << "          case 1: return " << reader_call(kf, "w", "key") << ";\n"
          << "          case 2: return "
          << (vf->message_type() ? std::string("protocol::merge_message(r, w, value, d)")
                                 : reader_call(vf, "w", "value"))
          << ";\n"
          << "          default: return protocol::skip_field(r, w, t, d);\n        }\n      });\n"
          << "      if (!ok) " << fail << "\n"
          << "      " << name << ".insert_or_assign(std::move(key), std::move(value));\n";
      } else if (f->is_repeated()) {
        if (is_numeric(f)) {
          const std::string et = element_type(f);
          c << "      const bool ok = protocol::read_repeated(r, type, " << wire_enum(wire_of(f))
            << ", " << name << ", [](protocol::Reader& rr, protocol::WireType w, " << et
            << "& v) {\n"
            << "        return " << reader_call(f, "w", "v", "rr") << ";\n      });\n"
            << "      if (!ok) " << fail << "\n";
        } else if (f->message_type()) {
          c << "      if (!protocol::check_wire_type(r, type, protocol::WireType::LengthDelimited) "
               "||\n"
            << "          !protocol::merge_message(r, type, " << name << ".emplace_back(), depth)) "
            << fail << "\n";
        } else {
          c << "      " << element_type(f) << " v;\n"
            << "      if (!(" << reader_call(f, "type", "v") << ")) " << fail << "\n"
            << "      " << name << ".push_back(std::move(v));\n";
        }
      } else if (f->message_type()) {
        c << "      if (!protocol::check_wire_type(r, type, protocol::WireType::LengthDelimited) "
             "||\n"
          << "          !protocol::merge_message(r, type, " << name << ".ensure(), depth)) " << fail
          << "\n";
      } else {
        c << "      if (!(" << reader_call(f, "type", name) << ")) " << fail << "\n";
      }
      c << "      return true;\n    }\n";
    }
    c << "    default:\n      return protocol::skip_field(r, type, tag, depth);\n  }\n}\n\n";
  }

  static void emit_json_write(Out& c, const Descriptor* m) {
    c << "void " << m->name()
      << "::write_json(tavrin::json::Writer& w_) const {\n  w_.begin_object();\n";
    for (int i = 0; i < m->field_count(); ++i) {
      const FieldDescriptor* f = m->field(i);
      const std::string name = "this->" + cpp_name(f->name());
      const std::string key = "  w_.key(\"" + f->json_name() + "\");\n";
      if (const OneofDescriptor* o = f->real_containing_oneof()) {
        int at = 0;
        for (int j = 0; j < o->field_count(); ++j)
          if (o->field(j) == f) at = j + 1;
        c << "  if (const auto* v_ = std::get_if<" << at << ">(&this->" << cpp_name(o->name())
          << ")) {\n  " << key << "    " << json_write_value(f, "(*v_)") << "\n  }\n";
      } else if (f->is_map()) {
        const FieldDescriptor* vf = f->message_type()->map_value();
        c << "  if (!" << name << ".empty()) {\n  " << key << "    w_.begin_object();\n"
          << "    for (const auto& [k_, v_] : " << name
          << ") {\n      w_.key(protocol::json_key(k_));\n      " << json_write_value(vf, "v_")
          << "\n    }\n    w_.end_object();\n  }\n";
      } else if (f->is_repeated()) {
        c << "  if (!" << name << ".empty()) {\n  " << key << "    w_.begin_array();\n"
          << "    for (const auto& v_ : " << name << ") {\n      " << json_write_value(f, "v_")
          << "\n    }\n"
          << "    w_.end_array();\n  }\n";
      } else if (f->message_type()) {
        c << "  if (" << name << ") {\n  " << key << "    "
          << json_write_value(f, "(*" + name + ")") << "\n  }\n";
      } else {
        c << "  if (" << default_test(f, name) << ") {\n  " << key << "    "
          << json_write_value(f, name) << "\n  }\n";
      }
    }
    c << "  w_.end_object();\n}\n\n";
  }

  static void emit_json_read(Out& c, const Descriptor* m) {
    const std::string n = m->name();
    c << "bool " << n
      << "::merge_json(const nlohmann::json& j_, protocol::JsonFault& fault_, int depth_) {\n"
      << "  if (depth_ > protocol::kRecursionLimit) {\n    fault_.cause = \"nested too deeply\";\n "
         "   return false;\n  }\n"
      << "  if (!j_.is_object()) {\n    fault_.cause = \"not an object\";\n    return false;\n  "
         "}\n";
    if (m->field_count() == 0) {
      c << "  return true;\n}\n\n";
      return;
    }
    c << "  for (auto it_ = j_.begin(); it_ != j_.end(); ++it_) {\n"
      << "    const std::string& key_ = it_.key();\n    const nlohmann::json& v_ = it_.value();\n";
    for (int i = 0; i < m->field_count(); ++i) {
      const FieldDescriptor* f = m->field(i);
      const std::string name = "this->" + cpp_name(f->name());
      const std::string fault_at =
          "protocol::json_fault_at(fault_, \"" + f->json_name() + "\");\n        return false;\n";
      c << "    if (key_ == \"" << f->json_name() << "\"";
      if (f->json_name() != f->name()) c << " || key_ == \"" << f->name() << "\"";
      c << ") {\n      if (v_.is_null()) continue;\n";
      if (f->real_containing_oneof()) {
        c << "      if (!" << json_read_value(f, "v_", "this->set_" + f->name() + "()")
          << ") {\n        " << fault_at << "      }\n";
      } else if (f->is_map()) {
        const FieldDescriptor* kf = f->message_type()->map_key();
        const FieldDescriptor* vf = f->message_type()->map_value();
        c << "      if (!v_.is_object()) {\n        fault_.cause = \"not an object\";\n        "
          << fault_at << "      }\n"
          << "      for (auto e_ = v_.begin(); e_ != v_.end(); ++e_) {\n"
          << "        " << element_type(kf) << " k_" << field_init(kf) << ";\n"
          << "        " << element_type(vf) << " value_" << field_init(vf) << ";\n"
          << "        if (!protocol::json_read_key(e_.key(), k_, fault_) || !"
          << json_read_value(vf, "e_.value()", "value_")
          << ") {\n          protocol::json_fault_at(fault_, e_.key());\n  " << fault_at
          << "        }\n"
          << "        " << name
          << ".insert_or_assign(std::move(k_), std::move(value_));\n      }\n";
      } else if (f->is_repeated()) {
        c << "      if (!v_.is_array()) {\n        fault_.cause = \"not an array\";\n        "
          << fault_at << "      }\n"
          << "      for (std::size_t i_ = 0; i_ < v_.size(); ++i_) {\n"
          << "        " << element_type(f) << " value_" << field_init(f) << ";\n"
          << "        if (!" << json_read_value(f, "v_[i_]", "value_") << ") {\n"
          << "          protocol::json_fault_at_index(fault_, i_);\n  " << fault_at << "        }\n"
          << "        " << name << ".push_back(std::move(value_));\n      }\n";
      } else if (f->message_type()) {
        c << "      if (!" << json_read_value(f, "v_", name + ".ensure()") << ") {\n        "
          << fault_at << "      }\n";
      } else {
        c << "      if (!" << json_read_value(f, "v_", name) << ") {\n        " << fault_at
          << "      }\n";
      }
      c << "      continue;\n    }\n";
    }
    c << "  }\n  return true;\n}\n\n";
  }

  static void emit_debug(Out& c, const Descriptor* m) {
    c << "void " << m->name() << "::debug(std::string& out) const {\n";
    if (m->field_count() == 0) {
      c << "  out += \"" << m->name() << " {}\";\n}\n\n";
      return;
    }
    c << "  out += \"" << m->name() << " { \";\n";
    bool first = true;
    std::set<const OneofDescriptor*> shown;
    for (int i = 0; i < m->field_count(); ++i) {
      const FieldDescriptor* f = m->field(i);
      const OneofDescriptor* o = f->real_containing_oneof();
      if (o && shown.count(o)) continue;
      const std::string label = o ? o->name() : f->name();
      c << "  out += \"" << (first ? "" : ", ") << label << ": \";\n";
      first = false;
      const std::string name = cpp_name(f->name());
      const Redact redact = redaction(f);
      if (o) {
        shown.insert(o);
        const std::string on = cpp_name(o->name());
        c << "  switch (" << on << ".index()) {\n    case 0: out += \"None\"; break;\n";
        for (int j = 0; j < o->field_count(); ++j) {
          const FieldDescriptor* g = o->field(j);
          c << "    case " << (j + 1) << ": {\n      out += \"" << camel(g->name()) << "(\";\n"
            << "      const auto& v = std::get<" << (j + 1) << ">(" << on << ");\n"
            << "      " << debug_value(g, "v", redaction(g))
            << "\n      out += ')';\n      break;\n    }\n";
        }
        c << "  }\n";
      } else if (f->is_map()) {
        const FieldDescriptor* kf = f->message_type()->map_key();
        const FieldDescriptor* vf = f->message_type()->map_value();
        c << "  {\n    out += '{';\n    bool more = false;\n    for (const auto& [key, value] : "
          << name << ") {\n"
          << "      if (more) out += \", \";\n      more = true;\n"
          << "      " << debug_value(kf, "key", Redact::None) << "\n      out += \": \";\n"
          << "      " << debug_value(vf, "value", redact) << "\n    }\n    out += '}';\n  }\n";
      } else if (f->is_repeated()) {
        c << "  {\n    out += '[';\n    bool more = false;\n    for (const auto& v : " << name
          << ") {\n"
          << "      if (more) out += \", \";\n      more = true;\n"
          << "      " << debug_value(f, "v", redact) << "\n    }\n    out += ']';\n  }\n";
      } else if (f->message_type()) {
        c << "  if (" << name << ") {\n    " << debug_value(f, "(*" + name + ")", redact)
          << "\n  } else {\n    out += \"None\";\n  }\n";
      } else {
        c << "  " << debug_value(f, name, redact) << "\n";
      }
    }
    c << "  out += \" }\";\n}\n\n";
  }
};

}  // namespace

int main(int argc, char* argv[]) {
  Generator generator;
  return gp::compiler::PluginMain(argc, argv, &generator);
}
