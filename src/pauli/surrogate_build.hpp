#pragma once
// The symbolic build over Pauli keys: its loop instances are defined in
// surrogate_build.cpp at every key width.
#include "pauli/propagator.hpp"
#include "surrogate/build.hpp"
