#pragma once
// The symbolic build over Majorana keys: its loop instances are defined in
// surrogate_build.cpp at every key width.
#include "majorana/propagator.hpp"
#include "surrogate/build.hpp"
