/*
 * Implements the lookups and edits of the JSON tree, its conversion through Reader and Writer, and
 * the extraction of a message from a failed reply. Object searches its member vector from the
 * front, so each lookup costs time in proportion to the members. Codec<Value> recurses: it picks a
 * branch by the value's kind when writing or showing, and by the next input byte when reading.
 * Codec<Object> reads through that same code, and error_body_message falls back to the raw text
 * when the body does not parse.
 */
#include "core/util/json_value.hpp"

#include <algorithm>

#include "core/util/json.hpp"
#include "core/util/json_error.hpp"

namespace tervik::json {

// A key repeated in the list keeps its first place and takes its last value: {a:1, b:2, a:3}
// becomes {a:3, b:2}.
Object::Object(std::initializer_list<Member> members) {
  for (const auto& m : members) insert_or_assign(m.first, m.second);
}

// The pointer leads into the member vector, so a later append or erase on this object can leave it
// dangling.
const Value* Object::find(std::string_view key) const {
  for (const auto& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

Value* Object::find(std::string_view key) {
  for (auto& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

Value& Object::insert_or_assign(std::string key, Value value) {
  if (Value* v = find(key)) {
    *v = std::move(value);
    return *v;
  }
  members_.emplace_back(std::move(key), std::move(value));
  return members_.back().second;
}

// An append may move every member, so a reference from an earlier call must not be used after a
// call that adds a key.
Value& Object::operator[](std::string_view key) {
  if (Value* v = find(key)) return *v;
  members_.emplace_back(std::string(key), Value());
  return members_.back().second;
}

bool Object::erase(std::string_view key) {
  auto it = std::find_if(members_.begin(), members_.end(), [&](const Member& m) { return m.first == key; });
  if (it == members_.end()) return false;
  // Later members move down one place, which keeps their order but invalidates pointers to them.
  members_.erase(it);
  return true;
}

// Member order counts: {a:1, b:2} and {b:2, a:1} are not equal.
bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

std::optional<std::int64_t> Value::as_i64() const {
  if (auto* u = std::get_if<std::uint64_t>(&v_)) {
    // Non-negative numbers are held unsigned, so the upper half of their range has no signed form:
    // 9223372036854775808 gives nothing instead of wrapping to a negative number.
    if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
    return std::nullopt;
  }
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  return std::nullopt;
}

std::optional<double> Value::as_f64() const {
  // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  if (auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
  const Object* o = as_object();
  return o ? o->find(key) : nullptr;
}

Value& Value::operator[](std::string_view key) {
  // Since a missing member is appended as null, chained access builds nested objects: v["a"]["b"]
  // = 1 on a null v gives {"a":{"b":1}}.
  if (is_null()) v_ = Object();
  Object* o = as_object();
  if (!o) fail("not a JSON object");
  return (*o)[key];
}

void Codec<Value>::write(Writer& w, const Value& v) {
  // The unchecked dereferences below rely on kind() naming the alternative actually held. It casts
  // the variant's index, so Kind and Storage must list their kinds in the same order.
  switch (v.kind()) {
    case Value::Kind::NULL_VALUE:
      w.null_value();
      return;
    case Value::Kind::BOOL:
      w.bool_value(*v.as_bool());
      return;
    case Value::Kind::UNSIGNED:
      w.u64_value(*v.as_u64());
      return;
    case Value::Kind::NEGATIVE:
      w.i64_value(*v.as_i64());
      return;
    case Value::Kind::FLOAT:
      w.f64_value(*v.as_f64());
      return;
    case Value::Kind::STRING:
      w.string_value(*v.as_string());
      return;
    case Value::Kind::ARRAY:
      w.begin_array();
      for (const auto& e : *v.as_array()) {
        // The writer is told of each element before its value, as it is told of each key in the
        // object case.
        w.element();
        write(w, e);
      }
      w.end_array();
      return;
    case Value::Kind::OBJECT:
      w.begin_object();
      for (const auto& [k, e] : *v.as_object()) {
        w.key(k);
        write(w, e);
      }
      w.end_object();
      return;
  }
}

void Codec<Value>::read(Reader& r, Value& v) {
  // The first byte settles the kind. Containers are built in a local and moved into `v` only once
  // complete, so an exception halfway leaves `v` as it was.
  int c = r.peek();
  switch (c) {
    case '{': {
      Object o;
      r.begin_object();
      std::string_view key;
      while (r.next_key(key)) {
        // `key` is only a view, so its text is copied before the nested read moves the reader on.
        std::string k(key);
        r.colon();
        Value e;
        read(r, e);
        // For a key that occurs twice in the input, the last value wins at the first one's place.
        o.insert_or_assign(std::move(k), std::move(e));
      }
      v = std::move(o);
      return;
    }
    case '[': {
      Value::Array a;
      r.begin_array();
      while (r.next_element()) read(r, a.emplace_back());
      v = std::move(a);
      return;
    }
    case '"':
      v = std::string(r.read_string("a string"));
      return;
    case 't':
    case 'f':
      v = r.read_bool();
      return;
    case 'n':
      r.read_null();
      v = nullptr;
      return;
    case -1:
      r.fail_peek("EOF while parsing a value");
    default:
      // A number starts with a minus sign or a digit, so "+1" and ".5" end in "expected value".
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n = r.read_number();
        if (n.kind == Number::UNSIGNED)
          v = n.u;
        else if (n.kind == Number::SIGNED)
          v = n.i;
        else
          v = n.f;
        return;
      }
      r.fail_peek("expected value");
  }
}

void Codec<Object>::read(Reader& r, Object& v) {
  // Checking first gives the error that names a map, and guarantees that as_object() below is not
  // null.
  if (r.peek() != '{') r.fail_invalid_type("a map");
  Value value;
  Codec<Value>::read(r, value);
  v = std::move(*value.as_object());
}

// Shows the tree with its kinds named: [true, null] becomes Array [Bool(true), Null].
void Codec<Value>::debug(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::NULL_VALUE:
      out += "Null";
      return;
    case Value::Kind::BOOL:
      out += *v.as_bool() ? "Bool(true)" : "Bool(false)";
      return;
    case Value::Kind::UNSIGNED:
    case Value::Kind::NEGATIVE:
    case Value::Kind::FLOAT: {
      out += "Number(";
      // Numbers take their text from the JSON writer, so both forms show the same digits.
      Writer w;
      write(w, v);
      out += w.text();
      out += ')';
      return;
    }
    case Value::Kind::STRING:
      out += "String(";
      append_debug_string(out, *v.as_string());
      out += ')';
      return;
    case Value::Kind::ARRAY: {
      out += "Array [";
      bool first = true;
      for (const auto& e : *v.as_array()) {
        if (!first) out += ", ";
        first = false;
        debug(out, e);
      }
      out += ']';
      return;
    }
    case Value::Kind::OBJECT: {
      out += "Object {";
      bool first = true;
      for (const auto& [k, e] : *v.as_object()) {
        if (!first) out += ", ";
        first = false;
        append_debug_string(out, k);
        out += ": ";
        debug(out, e);
      }
      out += '}';
      return;
    }
  }
}

ErrorBody parse_error_body(std::string_view body) { return from_json<ErrorBody>(body); }

namespace {

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte for this lead byte.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // Lead bytes without a branch (0x80 to 0xC1, and 0xF5 upwards) keep len 0 and are invalid
    // alone. The narrowed ranges refuse overlong forms (E0 80), surrogates (ED A0) and code points
    // above U+10FFFF (F4 90).
    if (c >= 0xC2 && c <= 0xDF)
      len = 2;
    else if (c == 0xE0)
      len = 3, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
      len = 3;
    else if (c == 0xED)
      len = 3, hi = 0x9F;
    else if (c == 0xF0)
      len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3)
      len = 4;
    else if (c == 0xF4)
      len = 4, hi = 0x8F;
    std::size_t good = 1;  // bytes of the longest valid prefix
    if (len > 0) {
      // Stops at the first byte that does not fit or at the end of the text, so a sequence cut
      // short is never read past the end.
      for (; good < len && i + good < n; ++good) {
        unsigned char b = p[i + good];
        unsigned char l = good == 1 ? lo : 0x80, h = good == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
      }
    }
    if (len > 0 && good == len) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      // One replacement stands for the whole valid prefix, and the byte that broke it is examined
      // again: E2 82 41 gives one U+FFFD, then "A". As `good` is at least 1, the loop always
      // advances.
      out += "\xEF\xBF\xBD";
      i += good;
    }
  }
  return out;
}

}  // namespace

std::string error_body_message(std::string_view body) {
  // Valid JSON of another shape also takes the fallback; exceptions other than JsonError pass
  // through to the caller.
  try {
    return parse_error_body(body).error;
  } catch (const JsonError&) {
    return lossy_utf8(body);
  }
}

}  // namespace tervik::json
