#include "platform/named_objects.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace kv {
namespace {

bool InShm(const std::string& name) {
  return std::filesystem::exists("/dev/shm/sem." + name);
}

// A run that was killed while holding a texture mutex left it taken; the next
// run must start with a fresh, free one, and leave nothing behind at exit.
TEST(NamedSemaphoreTest, OwnedObjectReplacesAStaleOneAndIsRemovedAtClose) {
  const std::string name = "KVDC_TestMutex" + std::to_string(getpid());
  sem_t* stale = sem_open(("/" + name).c_str(), O_CREAT, 0600, 0);  // held by the dead run
  ASSERT_NE(stale, SEM_FAILED);
  sem_close(stale);
  {
    NamedSemaphore owned = NamedSemaphore::CreateOwned(name, 1);
    ASSERT_TRUE(owned.valid());
    sem_t* seen = sem_open(("/" + name).c_str(), 0);
    ASSERT_NE(seen, SEM_FAILED);
    EXPECT_EQ(sem_trywait(seen), 0) << "the new object is free";
    sem_close(seen);
    NamedSemaphore moved = std::move(owned);  // ownership moves with the handle
    EXPECT_TRUE(InShm(name));
  }
  EXPECT_FALSE(InShm(name));

  // A plain handle leaves the object for its other holders.
  { NamedSemaphore shared(name, 1); }
  EXPECT_TRUE(InShm(name));
  sem_unlink(("/" + name).c_str());
}

}  // namespace
}  // namespace kv
