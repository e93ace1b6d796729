// Linked into every GoogleTest program that kelmora_add_test declares with
// STANDIN: the kit's errors (a refused or unanswered control request, a
// stand-in that did not end cleanly) fail the running test there, whether
// or not the program's tests include standin/fixture.h.
#include "standin/fixture.h"
