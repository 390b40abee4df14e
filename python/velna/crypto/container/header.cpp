// JSONPayload, a payload whose plaintext is JSON text, and Header, the
// container header: a JSONPayload of the custom data beside the header
// version.
#include <pybind11/pybind11.h>

#include "container.h"
#include "json_text.h"

namespace velna::crypto_container {

using namespace pyb::literals;

namespace {

// parsed_if_json: JSON text given as a string stands for the value it
// denotes; a string that is not JSON, or any other value, stands for itself.
pyb::object parsed_if_json(pyb::object data) {
  if (!vp::is_text(data) && !vp::is_bytes(data)) return data;
  try {
    return vp::json::loads(data);
  } catch (pyb::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return data;
  }
}

void json_set_data(pyb::object self, pyb::object data) {
  // The text is made before anything changes, so a value that cannot be
  // serialised leaves the payload as it was.
  pyb::str text = vp::json::dumps(parsed_if_json(data));
  set(self, N()._encrypted, pyb::bool_(false));
  set(self, N()._data, text);
}

pyb::object json_get_data(pyb::object self) {
  if (payload_encrypted(self)) return get(self, N()._encrypted_data);
  return vp::json::loads(get(self, N()._data));
}

pyb::object header_get_data(pyb::object self) {
  if (payload_encrypted(self)) return get(self, N()._encrypted_data);
  pyb::object value = call0(get(self, N()._get_data));
  if (PyDict_Check(value.ptr())) return value.attr("get")(pyb::handle(N().custom_data));
  return value;
}

void header_set_data(pyb::object self, pyb::object data) {
  pyb::object custom = parsed_if_json(data);
  pyb::dict obj;
  vp::dict_set(obj, N().header_version, get(H(kept.header), N().version));
  vp::dict_set(obj, N().custom_data, custom);
  call1(get(self, N()._set_data), obj);
}

}  // namespace

void bind_JSONPayload(pyb::module_& m) {
  pyb::object raw = m.attr("RawPayload");
  pyb::object jsonp = make_class("JSONPayload", pyb::make_tuple(raw),
                                 "A container portion whose plaintext is JSON text.");
  M.json_encrypt = vp::method(jsonp, "encrypt", &payload_encrypt, "container_keys"_a);
  vp::method(jsonp, "_get_data", &json_get_data);
  vp::method(jsonp, "_set_data", &json_set_data, "data"_a);
  vp::property(
      jsonp, "data", [](pyb::object self) { return call0(get(self, N()._get_data)); },
      pyb::cpp_function(
          [](pyb::object self, pyb::object value) { call1(get(self, N()._set_data), value); }));
  vp::method(jsonp, "__repr__", [](pyb::object self) { return payload_repr(self, "JSONPayload"); });
  m.attr("JSONPayload") = jsonp;
}

void bind_Header(pyb::module_& m) {
  pyb::object jsonp = m.attr("JSONPayload");
  pyb::object header = make_class("Header", pyb::make_tuple(jsonp),
                                  "The container header: custom data beside the header version.");
  header.attr("version") = vc::kHeaderVersion;
  vp::property(header, "data", &header_get_data, pyb::cpp_function(&header_set_data));
  m.attr("Header") = header;
  kept.header = vp::keep(header);
}

}  // namespace velna::crypto_container
