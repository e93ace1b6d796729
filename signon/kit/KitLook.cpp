/*
 * Holds one process-wide KitLook that setKitLook replaces and kitLook returns by value.
 */
#include "signon/KitLook.h"

namespace signonkit {
namespace {
KitLook& look() {
  static KitLook value;
  return value;
}
}  // namespace

void setKitLook(const KitLook& value) { look() = value; }

KitLook kitLook() { return look(); }

}  // namespace signonkit
