// Subresource layouts and the copies the queue workers run.
#include <algorithm>
#include <cstring>

#include "d3d12/runtime.h"

namespace zp::platform::d3d12 {

// NV12 doubles the count because luma and chroma are separate planes here. An NV12 array of 3 with
// one mip gives 2 * 3 * 1 = 6. A MipLevels or array size of 0 counts as 1.
UINT subresource_count(const D3D12_RESOURCE_DESC &desc) {
  if (desc.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER) return 1;
  const UINT planes = desc.Format == DXGI_FORMAT_NV12 ? 2 : 1;
  return planes * std::max<UINT>(1, desc.DepthOrArraySize) * std::max<UINT>(1, desc.MipLevels);
}

// NV12 indices run through the luma planes of the slices first, then the chroma planes: with 3
// slices, index 4 is the chroma of slice 1. Chroma has half the width and height but 2 bytes per
// texel, so a 64x32 image has 64-byte rows in both planes.
PlaneShape plane_shape(const D3D12_RESOURCE_DESC &desc, UINT index) {
  const auto width = static_cast<UINT>(desc.Width);
  if (desc.Format == DXGI_FORMAT_NV12) {
    const UINT per_plane = std::max<UINT>(1, desc.DepthOrArraySize);
    if (index >= per_plane) return {width / 2, desc.Height / 2, 2, DXGI_FORMAT_R8G8_TYPELESS};
    return {width, desc.Height, 1, DXGI_FORMAT_R8_TYPELESS};
  }
  // B8G8R8A8; mips of a Direct3D 11 texture halve.
  const UINT mip = index % std::max<UINT>(1, desc.MipLevels);
  // The clamp keeps small mips at one texel: a width of 5 at mip 3 shifts to 0 and becomes 1.
  return {std::max(1u, width >> mip), std::max(1u, desc.Height >> mip), 4, desc.Format};
}

// The returned Plane only points into the backing's memory, so the backing must outlive it.
// Buffers and indices past the last subresource give nullopt.
std::optional<Plane> subresource_plane(const Backing &backing, UINT index) {
  const auto &desc = backing.desc;
  if (desc.Dimension != D3D12_RESOURCE_DIMENSION_TEXTURE2D || index >= subresource_count(desc)) return std::nullopt;
  const PlaneShape shape = plane_shape(desc, index);
  Plane plane;
  plane.width = shape.width;
  plane.height = shape.height;
  plane.texel = shape.texel;
  if (backing.storage != nullptr) {
    // Direct3D 11 keeps an NV12 slice as one subresource: luma rows, then chroma rows.
    auto &subs = backing.storage->subresources;
    const bool nv12 = desc.Format == DXGI_FORMAT_NV12;
    const UINT slices = std::max<UINT>(1, desc.DepthOrArraySize);
    // Both planes of a slice land on the same stored subresource: with 3 slices, indices 1 and 4
    // both give 1.
    const UINT d3d11_index = nv12 ? index % slices : index;
    if (d3d11_index >= subs.size()) return std::nullopt;
    auto &sub = subs[d3d11_index];
    // Chroma starts right after the luma rows and shares their pitch: a pitch of 256 and a height
    // of 4 put it at byte 1024.
    const std::size_t luma = static_cast<std::size_t>(sub.row_pitch) * sub.height;
    const std::size_t start = nv12 && index >= slices ? luma : 0;
    if (start > sub.bytes.size()) return std::nullopt;
    plane.bytes = sub.bytes.data() + start;
    plane.size = sub.bytes.size() - start;
    plane.row_pitch = sub.row_pitch;
    return plane;
  }
  if (backing.heap == nullptr || index != 0) return std::nullopt;
  auto &bytes = backing.heap->bytes;
  if (backing.offset > bytes.size()) return std::nullopt;
  plane.bytes = bytes.data() + backing.offset;
  plane.size = bytes.size() - backing.offset;
  plane.row_pitch = backing.row_pitch;
  return plane;
}

namespace {

// A footprint inside a buffer's range of its heap.
std::optional<Plane> footprint_plane(const Backing &buffer, const D3D12_PLACED_SUBRESOURCE_FOOTPRINT &layout,
                                     UINT texel) {
  // The layout's offset counts from the buffer, the buffer's from the heap: a buffer at 65536 with
  // a footprint at 512 starts at heap byte 66048.
  if (buffer.heap == nullptr) return std::nullopt;
  auto &bytes = buffer.heap->bytes;
  const UINT64 start = buffer.offset + layout.Offset;
  const UINT64 end = buffer.offset + buffer.desc.Width;
  // An offset below the buffer's width keeps start below end, so the size computed below cannot
  // wrap. That size stops at the buffer's end, which keeps a copy out of whatever follows it in
  // the heap.
  if (layout.Offset >= buffer.desc.Width || end > bytes.size()) return std::nullopt;
  Plane plane;
  plane.bytes = bytes.data() + start;
  plane.size = static_cast<std::size_t>(end - start);
  plane.row_pitch = layout.Footprint.RowPitch;
  plane.width = layout.Footprint.Width;
  plane.height = layout.Footprint.Height;
  plane.texel = texel;
  return plane;
}

// Whether rows [top, top + rows) of `row_bytes` from column byte `left` lie
// inside the plane's memory.
bool fits(const Plane &p, std::size_t left, std::size_t top, std::size_t rows, std::size_t row_bytes) {
  // With no rows, rows - 1 below would wrap round.
  if (rows == 0) return true;
  // The last row needs only its used bytes, not a full pitch: 4 rows of 64 bytes at pitch 256 end
  // at 3 * 256 + 64 = 832, not 1024.
  const std::size_t last = (top + rows - 1) * p.row_pitch + left + row_bytes;
  return last <= p.size;
}

// Positions and sizes are in texels, and the row length comes from the source's texel size, so
// both planes need the same one. Rows are moved singly because the two pitches may differ.
void copy_rows(const Plane &from, UINT left, UINT top, Plane &to, UINT x, UINT y, UINT width, UINT height) {
  const std::size_t row_bytes = static_cast<std::size_t>(width) * from.texel;
  const std::size_t from_left = static_cast<std::size_t>(left) * from.texel;
  const std::size_t to_left = static_cast<std::size_t>(x) * to.texel;
  // Checked when recorded; checked again so that a layout mistake of ours
  // can never write outside the memory.
  if (!fits(from, from_left, top, height, row_bytes) || !fits(to, to_left, y, height, row_bytes)) return;
  for (UINT r = 0; r < height; ++r) {
    std::memmove(to.bytes + (static_cast<std::size_t>(y) + r) * to.row_pitch + to_left,
                 from.bytes + (static_cast<std::size_t>(top) + r) * from.row_pitch + from_left, row_bytes);
  }
}

// Expects the graphics lock to be held by run_copies. A command whose memory cannot be resolved is
// dropped without an error.
void run_copy(const CopyCommand &c) {
  if (c.whole_resource) {
    const auto &desc = c.destination->desc;
    if (desc.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER) {
      auto &to = c.destination->heap->bytes;
      const auto &from = c.source->heap->bytes;
      if (c.destination->offset + desc.Width > to.size() || c.source->offset + desc.Width > from.size()) return;
      // Two buffers can lie in the same heap with overlapping ranges, which memmove allows and
      // memcpy does not.
      std::memmove(to.data() + c.destination->offset, from.data() + c.source->offset,
                   static_cast<std::size_t>(desc.Width));
      return;
    }
    // The destination's description serves both sides, since CopyResource records only textures
    // that agree in size, format, array size and mips.
    for (UINT i = 0; i < subresource_count(desc); ++i) {
      auto from = subresource_plane(*c.source, i);
      auto to = subresource_plane(*c.destination, i);
      if (from && to) copy_rows(*from, 0, 0, *to, 0, 0, from->width, from->height);
    }
    return;
  }
  // A footprint does not carry a texel size of its own here, so the texture on the other side
  // supplies it. Recording refuses footprint to footprint, so one side is a texture.
  const UINT texel = c.source_footprint ? plane_shape(c.destination->desc, c.destination_index).texel
                                        : plane_shape(c.source->desc, c.source_index).texel;
  auto from = c.source_footprint ? footprint_plane(*c.source, c.source_layout, texel)
                                 : subresource_plane(*c.source, c.source_index);
  auto to = c.destination_footprint ? footprint_plane(*c.destination, c.destination_layout, texel)
                                    : subresource_plane(*c.destination, c.destination_index);
  if (!from || !to) return;
  copy_rows(*from, c.box.left, c.box.top, *to, c.x, c.y, c.box.right - c.box.left, c.box.bottom - c.box.top);
}

}  // namespace

// One lock covers the whole batch. Items that only signal a fence have no commands and return
// before taking it.
void run_copies(const std::vector<CopyCommand> &commands) {
  if (commands.empty()) return;
  auto &g = graphics_state();
  std::lock_guard lock(g.mutex);
  for (const auto &c : commands) run_copy(c);
}

}  // namespace zp::platform::d3d12
