// dict_to_filter lives apart from the option parsers: it is the one binding function that needs
// the engine's filter parser.
#include <nlohmann/json.hpp>
#include <utility>

#include "filter.hpp"
#include "json_convert.hpp"
#include "options.hpp"

namespace vizodozav::py {

Filter dict_to_filter(PyObject* obj) {
  Json doc = pyobject_to_json(obj, "payload_filter");
  auto parsed = Filter::from_json(doc);
  if (!parsed) raise(PyExc_ValueError, parsed.error());
  return std::move(*parsed);
}

}  // namespace vizodozav::py
