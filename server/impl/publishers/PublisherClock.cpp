#include "PublisherClock.h"

#include <pthread.h>

namespace mx::ws {

void nameCurrentThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace mx::ws
