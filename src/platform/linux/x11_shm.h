// A memfd-backed MIT-SHM segment attached to an X server: images are read
// into it without a copy through the connection (the screen grabber and the
// Game Mode helper).
#pragma once

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>

namespace kv::x11 {

class ShmSegment {
 public:
  ShmSegment() = default;
  ~ShmSegment();
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;
  // Creates and attaches a segment of `size` bytes; false when the server
  // refuses it (the caller then reads images with plain GetImage).
  bool Create(xcb_connection_t* c, size_t size);
  uint8_t* data() const { return static_cast<uint8_t*>(addr_); }
  size_t size() const { return size_; }
  xcb_shm_seg_t id() const { return seg_; }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_shm_seg_t seg_ = 0;
  void* addr_ = nullptr;
  size_t size_ = 0;
};

// True when the server offers MIT-SHM 1.2 (segments passed as descriptors).
bool HasShmFd(xcb_connection_t* c);

}  // namespace kv::x11
