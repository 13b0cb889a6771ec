// The delegate's virtual slots must stay in the order the library's users
// were built against. With the Itanium C++ ABI a pointer to a virtual member
// function holds 1 + the byte offset of its slot in the vtable.
#include <gtest/gtest.h>

#include <cstring>

#include "upnpdmc/upnpdmc.h"

namespace kv {
namespace {

using D = UPNP_MediaControllerDelegate;

template <typename F>
long Slot(F f) {
  struct Rep {
    uintptr_t ptr;
    ptrdiff_t adj;
  } rep;
  static_assert(sizeof(F) == sizeof(Rep));
  std::memcpy(&rep, &f, sizeof rep);
  EXPECT_EQ(rep.ptr & 1, 1u);  // virtual
  return static_cast<long>((rep.ptr - 1) / sizeof(void*));
}

TEST(DelegateSlots, CallbacksSitInTheirSlots) {
  EXPECT_EQ(Slot(&D::OnDeviceListChanged), 0);
  EXPECT_EQ(Slot(&D::OnControllerStatus), 1);
  EXPECT_EQ(Slot(&D::OnSetNextAVTransportURIResult), 2);
  EXPECT_EQ(Slot(&D::OnGetProtocolInfoResult), 3);
  EXPECT_EQ(Slot(&D::OnGetDeviceCapabilitiesResult), 6);
  EXPECT_EQ(Slot(&D::OnMediaInfoResult), 7);
  EXPECT_EQ(Slot(&D::OnPositionInfoResult), 8);
  EXPECT_EQ(Slot(&D::OnTransportInfoResult), 9);
  EXPECT_EQ(Slot(&D::OnTransportSettingsResult), 10);
  EXPECT_EQ(Slot(&D::OnStopResult), 12);
  EXPECT_EQ(Slot(&D::OnPlayResult), 13);
  EXPECT_EQ(Slot(&D::OnPauseResult), 14);
  EXPECT_EQ(Slot(&D::OnSeekResult), 15);
  EXPECT_EQ(Slot(&D::OnSetAVTransportURIResult), 16);
  EXPECT_EQ(Slot(&D::OnSetVolumeResult), 25);
  EXPECT_EQ(Slot(&D::OnVolumeResult), 26);
  EXPECT_EQ(Slot(&D::OnSearchComplete), 27);
  EXPECT_EQ(Slot(&D::OnRenewResult), 32);
  // The destructor follows in slot 33 (two entries in this ABI): the class
  // has no further virtual functions.
  static_assert(sizeof(DeviceData) == 2564);
}

}  // namespace
}  // namespace kv
