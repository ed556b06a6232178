#pragma once
// The operating-system layer under the crypto-service client: the handful of members the client
// uses, and the random-byte callback that the library finds among the program's exported symbols.
#include <pthread.h>

#include <cstdint>

namespace quellis::cryptoclient {

extern "C" {

// Marks the layer initialised; 0.
int OSA_Initialize(std::uintptr_t handle);
// -2 when the layer was not initialised, else clears the mark and gives 0.
int OSA_Deinitialize(std::uintptr_t handle);
// With n == 2 yields the processor; other values do nothing. 0.
int OSA_YieldExecution(int n);
int OSA_mutex_init(pthread_mutex_t* mutex);
int OSA_mutex_lock(pthread_mutex_t* mutex);
int OSA_mutex_unlock(pthread_mutex_t* mutex);
int OSA_mutex_destroy(pthread_mutex_t* mutex);
// Atomically stores value into *flag and returns the old value.
int OSA_test_and_set(int* flag, int value);
// Stores 1 into *flag.
void OSA_clear_set(int* flag);
// Sets *seconds to the current time in seconds and *secondValue to ten times that; returns seconds.
long OSA_GetSecMsec(long* seconds, long* secondValue);
// Fills buffer with length bytes from the random device, stirred with process and time values.
// A null buffer or a length of 0 changes nothing and gives 0. Gives -1, and leaves the buffer
// zeroed, when the device cannot be read: callers never get weak bytes.
__attribute__((visibility("default"))) int OSA_GetRandom(void* buffer, std::uint32_t length);

}  // extern "C"

}  // namespace quellis::cryptoclient
