// Declarative description of a settings record: which keys it reads, in which order, with which
// type, default, allowed values and presence rule, and which member each key fills.
//
// A record stays a plain struct; its schema is built once beside it, e.g.
//
//   Schema<PrometheusConf> s;
//   s.Add(Key("Host").Optional(), &PrometheusConf::Host)
//       .Add(Key("Port").Default("9101"), &PrometheusConf::Port);
//
// The member's C++ type decides the key's type: std::string (string), int64_t (integer),
// uint32_t (unsigned 32), double (float), bool (boolean), std::chrono::nanoseconds (duration),
// std::map<std::string, std::string> (map), std::vector of one of the scalar types (list), a
// record with its own Schema (section), a std::vector of such records (list of sections).
// The declaration order is the order in which keys are checked, so it decides which problem a
// loading error names first. A record that derives from another composes the base's schema with
// Extend(), which keeps the base's keys first.
//
// A record's members must start out at their zero values (empty, 0, false): defaults are the
// schema's business and only apply when the key's section is present.
//
// Thread-safety: a schema is built once and then only read; any number of loads may share it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace framework::config {

// The rules of one key.
struct Key {
  enum class Presence {
    kRequired,  // absence is an error (a section with nothing required is filled from defaults)
    kDefault,   // absence gives default_text
    kOptional,  // absence leaves the zero value
    kPaired,    // present exactly when `partner` is present in the same mapping
  };

  explicit Key(std::string key_name) : name(std::move(key_name)) {}

  Key& Default(std::string text) {
    presence = Presence::kDefault;
    default_text = std::move(text);
    return *this;
  }
  Key& Optional() {
    presence = Presence::kOptional;
    return *this;
  }
  Key& PairedWith(std::string other) {
    presence = Presence::kPaired;
    partner = std::move(other);
    return *this;
  }
  // Values written in the file must be one of these texts, compared exactly.
  Key& Options(std::vector<std::string> values) {
    options = std::move(values);
    return *this;
  }
  // Numbers written in the file must lie within [min, max].
  Key& Range(double min, double max) {
    range = std::make_pair(min, max);
    return *this;
  }

  // Keys with any rule beyond "required" are named in lower case in key paths.
  bool LowerCaseInPath() const {
    return presence != Presence::kRequired || !options.empty() || range.has_value();
  }

  std::string name;
  Presence presence = Presence::kRequired;
  std::string default_text;
  std::string partner;
  std::vector<std::string> options;
  std::optional<std::pair<double, double>> range;
};

namespace detail {

enum class Kind { kString, kInteger, kUint32, kFloat, kBool, kDuration, kMap, kList, kSection };

struct Section;

// One key bound to a member, with the member's type erased to what the filler needs.
struct Field {
  explicit Field(Key k) : key(std::move(k)) {}

  Key key;
  Kind kind = Kind::kString;
  Kind element = Kind::kString;            // kList: the kind of its elements
  std::shared_ptr<const Section> section;  // kSection, or kList of kSection
  std::function<void*(void*)> member;      // record -> its member
  std::function<void(void*)> clear;        // kList: empties the list
  std::function<void*(void*)> append;      // kList: appends a zero element, returns it
};

struct Section {
  std::vector<Field> fields;
};

template <typename T>
struct ScalarKind;
template <>
struct ScalarKind<std::string> : std::integral_constant<Kind, Kind::kString> {};
template <>
struct ScalarKind<int64_t> : std::integral_constant<Kind, Kind::kInteger> {};
template <>
struct ScalarKind<uint32_t> : std::integral_constant<Kind, Kind::kUint32> {};
template <>
struct ScalarKind<double> : std::integral_constant<Kind, Kind::kFloat> {};
template <>
struct ScalarKind<bool> : std::integral_constant<Kind, Kind::kBool> {};
template <>
struct ScalarKind<std::chrono::nanoseconds> : std::integral_constant<Kind, Kind::kDuration> {};

template <typename T>
concept Scalar = requires {
  ScalarKind<T>::value;
};

template <typename T>
void BindList(Field& field) {
  field.clear = [](void* list) { static_cast<std::vector<T>*>(list)->clear(); };
  field.append = [](void* list) -> void* {
    return &static_cast<std::vector<T>*>(list)->emplace_back();
  };
}

}  // namespace detail

template <typename R>
class Schema {
 public:
  // A scalar key.
  template <detail::Scalar M>
  Schema& Add(Key key, M R::*member) {
    Bind(std::move(key), member, detail::ScalarKind<M>::value);
    return *this;
  }

  // A map key: text to text.
  Schema& Add(Key key, std::map<std::string, std::string> R::*member) {
    Bind(std::move(key), member, detail::Kind::kMap);
    return *this;
  }

  // A list of scalars.
  template <detail::Scalar M>
  Schema& Add(Key key, std::vector<M> R::*member) {
    detail::Field& field = Bind(std::move(key), member, detail::Kind::kList);
    field.element = detail::ScalarKind<M>::value;
    detail::BindList<M>(field);
    return *this;
  }

  // A section: a nested record read by its own schema.
  template <typename S>
  Schema& Add(Key key, S R::*member, const Schema<S>& schema) {
    detail::Field& field = Bind(std::move(key), member, detail::Kind::kSection);
    field.section = std::make_shared<const detail::Section>(schema.section());
    return *this;
  }

  // A list of sections.
  template <typename S>
  Schema& Add(Key key, std::vector<S> R::*member, const Schema<S>& element) {
    detail::Field& field = Bind(std::move(key), member, detail::Kind::kList);
    field.element = detail::Kind::kSection;
    field.section = std::make_shared<const detail::Section>(element.section());
    detail::BindList<S>(field);
    return *this;
  }

  // Appends the keys of a base record's schema.
  template <typename Base>
  requires std::is_base_of_v<Base, R> Schema& Extend(const Schema<Base>& base) {
    for (detail::Field field : base.section().fields) {
      field.member = [inner = std::move(field.member)](void* record) {
        return inner(static_cast<Base*>(static_cast<R*>(record)));
      };
      section_.fields.push_back(std::move(field));
    }
    return *this;
  }

  // The type-erased description the filler walks; the record it is applied to must be an R.
  const detail::Section& section() const { return section_; }

 private:
  template <typename M>
  detail::Field& Bind(Key key, M R::*member, detail::Kind kind) {
    detail::Field& field = section_.fields.emplace_back(std::move(key));
    field.kind = kind;
    field.member = [member](void* record) -> void* { return &(static_cast<R*>(record)->*member); };
    return field;
  }

  detail::Section section_;
};

}  // namespace framework::config
