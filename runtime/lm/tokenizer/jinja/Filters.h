#pragma once
// Attributes, string and dict methods, filters, tests and the global functions of a template.
#include <string>
#include <unordered_map>

#include "Value.h"

namespace orvella::lm::tok::jinja {

// obj.name and obj[key]: members, items and bound methods.
Value getAttr(const Value& obj, const std::string& name);
Value getItem(const Value& obj, const Value& key);
// value|name(args) and value is name(args).
Value applyFilter(const std::string& name, const Value& v, Args& args, Kwargs& kwargs);
bool applyTest(const std::string& name, const Value& v, Args& args);
// namespace(), range(), raise_exception() and strftime_now().
std::unordered_map<std::string, Value> builtins();

}  // namespace orvella::lm::tok::jinja
