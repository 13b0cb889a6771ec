#include "platform/named_objects.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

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

// An auto-reset event: set twice is one signal, a test takes it.
TEST(NamedEventTest, SetIsOneSignalAndTestResetsIt) {
  const std::string name = "kvtest_event" + std::to_string(getpid());
  EXPECT_FALSE(NamedEvent::OpenExisting(name).valid());
  NamedEvent a = NamedEvent::OpenOrCreate(name);
  NamedEvent b = NamedEvent::OpenExisting(name);
  ASSERT_TRUE(a.valid() && b.valid());
  EXPECT_FALSE(b.Test()) << "created non-signalled";
  a.Set();
  b.Set();
  EXPECT_TRUE(b.Test());
  EXPECT_FALSE(a.Test()) << "the value never goes above 1";
  a.Set();
  b.Reset();
  EXPECT_FALSE(a.Test());
  UnlinkNamedSemaphore(name);
  EXPECT_FALSE(NamedEvent::OpenExisting(name).valid());
}

// Memory another process describes is mapped only as far as it exists, and
// only when this user made it.
TEST(SharedMemoryTest, OpenRefusesMissingShortAndForeignObjects) {
  const std::string name = "kvtest_mem" + std::to_string(getpid());
  EXPECT_FALSE(SharedMemory::Open(name, 16).valid());
  SharedMemory made = SharedMemory::Create(name, 4096);
  ASSERT_TRUE(made.valid());
  made.data()[4095] = 7;
  SharedMemory seen = SharedMemory::Open(name, 4096);
  ASSERT_TRUE(seen.valid());
  EXPECT_EQ(seen.data()[4095], 7);
  EXPECT_FALSE(SharedMemory::Open(name, 4097).valid());
  EXPECT_FALSE(SharedMemory::Open(name, 0).valid());
  const std::vector<std::string> listed = ListNamedObjects("kvtest_mem" + std::to_string(getpid()));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], "shm:" + name);
  if (chown(("/dev/shm/" + name).c_str(), 65534, 65534) == 0) {
    EXPECT_FALSE(SharedMemory::Open(name, 16).valid()) << "another user's object";
  }
  UnlinkSharedMemory(name);
  EXPECT_FALSE(SharedMemory::Open(name, 16).valid());
}

}  // namespace
}  // namespace kv
