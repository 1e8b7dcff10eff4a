/*
 * Defines the init function Python calls when importing _vizodozav_testing.
 */
#include "py_ref.hpp"
PyMODINIT_FUNC PyInit__vizodozav_testing(void) {
  return nullptr;
}
