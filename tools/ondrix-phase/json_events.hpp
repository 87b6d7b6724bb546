// JsonValueEvents: the scalar handlers of a JSON parser's event interface, in one place.
//
// The tool's readers build their documents from the JSON library's parse events
// (`nlohmann::json::sax_parse`) so that they can check or convert parts of a document as they
// end. Every scalar event becomes one value handed to the reader's own `add(Json)`; the reader
// supplies the container, key and error handlers itself. Use it as a base class:
//
//   class MyDocument : public JsonValueEvents<MyDocument> {
//    public:
//     bool add(nlohmann::json value);  // places a finished scalar
//     bool start_object(std::size_t); bool key(std::string&); bool end_object(); ...
//   };
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace ondrix_phase {

template <class Document>
class JsonValueEvents {
 public:
  using Json = nlohmann::json;

  bool null() { return document().add(nullptr); }
  bool boolean(bool value) { return document().add(value); }
  bool number_integer(Json::number_integer_t value) { return document().add(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return document().add(value); }
  bool number_float(Json::number_float_t value, const std::string& /*text*/) {
    return document().add(value);
  }
  bool string(std::string& value) { return document().add(std::move(value)); }
  bool binary(Json::binary_t& value) { return document().add(Json::binary(std::move(value))); }

 private:
  Document& document() { return static_cast<Document&>(*this); }
};

}  // namespace ondrix_phase
