/*
 * Creates a memfd-backed shared-memory segment, maps it into this process and attaches its
 * descriptor to the X server through MIT-SHM, so image requests write straight into the mapping.
 * The destructor detaches and unmaps it. HasShmFd checks for MIT-SHM 1.2 or later, which
 * descriptor passing needs.
 */
#include "platform/linux/x11_shm.h"

#include <sys/mman.h>
#include <unistd.h>

#include "platform/linux/x11_connection.h"

namespace kv::x11 {

ShmSegment::~ShmSegment() {
  if (c_ && seg_) xcb_shm_detach(c_, seg_);
  if (addr_) munmap(addr_, size_);
}

bool ShmSegment::Create(xcb_connection_t* c, size_t size) {
  const int fd = memfd_create("kv-screen", MFD_CLOEXEC);
  if (fd < 0) return false;
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    close(fd);
    return false;
  }
  void* addr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) {
    close(fd);
    return false;
  }
  // Set before attaching, so that a failed attach still leaves the mapping for the destructor to
  // unmap.
  addr_ = addr;
  size_ = size;
  const xcb_shm_seg_t seg = xcb_generate_id(c);
  // xcb sends the descriptor and closes it.
  const xcb_void_cookie_t cookie = xcb_shm_attach_fd_checked(c, seg, fd, 0);
  bool answered = false;
  auto error = CheckVoid(c, cookie, &answered);
  // c_ and seg_ stay unset here, so the destructor never detaches a segment the server did not
  // accept.
  if (!answered || error) return false;
  c_ = c;
  seg_ = seg;
  return true;
}

bool HasShmFd(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
  if (!shm || !shm->present) return false;
  auto v = Wait<xcb_shm_query_version_reply_t>(c, xcb_shm_query_version(c).sequence);
  return v && (v->major_version > 1 || v->minor_version >= 2);
}

}  // namespace kv::x11
