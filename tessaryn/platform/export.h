/// @file
/// TESSARYN_EXPORT marks what a host reaches: the libraries are compiled with hidden visibility,
/// so a shared build exports only the classes and functions marked with it. A marked class
/// exports its members, its vtable and its type information (a host may derive from it, catch
/// it or compare its type across the library's boundary). Templates and inline functions in
/// headers need no mark.
#pragma once

/// Marks a class or function the shared libraries export; everything else stays hidden.
#define TESSARYN_EXPORT __attribute__((visibility("default")))
