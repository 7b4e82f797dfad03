// Atomic loads and stores of a plain int that several threads share.
//
// A few process-wide settings must stay plain ints because their address is
// handed to code that writes the value (the codec options dialog writes the
// DirectShow compressor index through an int*). Every reader and writer of
// such a value goes through these two functions, so that no access races;
// the value itself keeps its type and its address.
#pragma once

inline int VELLoadShared(const int* value) {
    return __atomic_load_n(value, __ATOMIC_ACQUIRE);
}

inline void VELStoreShared(int* value, int newValue) {
    __atomic_store_n(value, newValue, __ATOMIC_RELEASE);
}
