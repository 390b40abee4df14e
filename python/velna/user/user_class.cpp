// velna.user.User: a user's identifier, key ring and decrypted key file.
#include <pybind11/pybind11.h>

#include "plain_class.h"
#include "user.h"
#include "velna_py.h"

namespace velna::user {
namespace {

namespace pyb = pybind11;
using namespace pyb::literals;

constexpr const char* kEncryptedKeyFile = "Can only accept decrypted key files.";

// Refuses an encrypted key file with a ValueError before changing anything; otherwise builds the
// key ring from the file and stores it in keys, then the file in _lockbox.
void user_set_lockbox(pyb::object self, pyb::object lockbox) {
  if (vp::truth(lockbox.attr("encrypted"))) vp::raise_value_error(kEncryptedKeyFile);
  pyb::object ring = (*globals)["keys"].attr("KeyRing")("lockbox"_a = lockbox);
  self.attr("keys") = ring;
  self.attr("_lockbox") = lockbox;
}

}  // namespace

void bind_User(pyb::module_& module) {
  pyb::object cls =
      vp::make_class("velna.user", "User", pyb::make_tuple(vp::object_type()), "An Velna User.");
  vp::method(
      cls, "__init__",
      [](pyb::object self, pyb::object id, pyb::object lockbox) {
        self.attr("id") = id;
        // keys starts as None, but the next assignment goes through the lockbox property setter,
        // which replaces it with a key ring or raises ValueError for an encrypted file.
        self.attr("keys") = pyb::none();
        self.attr("lockbox") = lockbox;
      },
      "Builds a user from its identifier and its decrypted key file.", "id"_a, "lockbox"_a);
  vp::method(
      cls, "__repr__",
      [](pyb::object self) { return pyb::str("<User {}>").format(self.attr("id")); },
      "The user as text: <User id>.");
  vp::method(
      cls, "__eq__",
      [](pyb::object self, pyb::object other) {
        // Compares whole instance dictionaries (id, keys, _lockbox); an object that is not an
        // instance of self's type is never equal.
        return vp::is_instance(other, vp::type_of(self)) &&
               vp::equal(self.attr("__dict__"), other.attr("__dict__"));
      },
      "Users are equal when their identifiers, key rings and key files are.", "other"_a);
  // Goes through the __eq__ attribute, so a subclass override also decides inequality.
  vp::method(
      cls, "__ne__",
      [](pyb::object self, pyb::object other) { return !vp::truthy(self.attr("__eq__")(other)); },
      "The negation of this class's equality.", "other"_a);
  // With equality by content, users are unhashable: no set members or dict keys.
  cls.attr("__hash__") = pyb::none();
  vp::property(
      cls, "lockbox", [](pyb::object self) { return self.attr("_lockbox"); },
      pyb::cpp_function(&user_set_lockbox, pyb::name("lockbox")), "The user's key file.");
  module.attr("User") = cls;
}

}  // namespace velna::user
