#include "cpu/unicorn/context_fields.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace mpc555 {

namespace {

// Unicorn 2.0.1 keeps XER's SO, OV and CA in fields of their own that its
// register interface neither reads nor writes; the core's mfxer and mtxer
// do. Their bytes in a saved context are found once: a probe core sets
// each flag alone with mtxer, and the one byte that goes from 0 to 1 is it.
XerFlagBytes probe_xer_flag_bytes() {
  XerFlagBytes places;
  uc_engine* uc = nullptr;
  if (uc_open(UC_ARCH_PPC, static_cast<uc_mode>(UC_MODE_PPC32 | UC_MODE_BIG_ENDIAN), &uc) != UC_ERR_OK) return places;
  std::vector<std::uint8_t> page(0x1000);
  const std::uint8_t mtxer_r5[] = {0x7C, 0xA1, 0x03, 0xA6};
  std::copy(std::begin(mtxer_r5), std::end(mtxer_r5), page.begin());
  std::size_t size = 0;  // asked once the model is set: the first query builds the CPU
  uc_context* ctx = nullptr;
  auto saved_with = [&](std::uint32_t xer) {
    std::vector<std::uint8_t> bytes;
    if (uc_reg_write(uc, UC_PPC_REG_5, &xer) != UC_ERR_OK || uc_emu_start(uc, 0x1000, 0x1004, 0, 0) != UC_ERR_OK ||
        uc_context_save(uc, ctx) != UC_ERR_OK) {
      return bytes;
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(ctx);
    bytes.assign(p, p + size);
    return bytes;
  };
  if (uc_ctl_set_cpu_model(uc, UC_CPU_PPC32_603E_V4_1) == UC_ERR_OK &&
      uc_mem_map_ptr(uc, 0x1000, page.size(), UC_PROT_ALL, page.data()) == UC_ERR_OK &&
      uc_context_alloc(uc, &ctx) == UC_ERR_OK) {
    size = uc_context_size(uc);
    const std::vector<std::uint8_t> clear = saved_with(0);
    places.found = !clear.empty();
    for (int f = 0; f < 3 && places.found; ++f) {
      const std::vector<std::uint8_t> set = saved_with(kXerFlags[f]);
      int hits = 0;
      for (std::size_t i = 0; i < set.size(); ++i) {
        if (clear[i] == 0 && set[i] == 1) places.at[f] = i, ++hits;
      }
      places.found = hits == 1;
    }
  }
  if (ctx) uc_context_free(ctx);
  uc_close(uc);
  return places;
}

}  // namespace

const XerFlagBytes& xer_flag_bytes() {
  static const XerFlagBytes places = probe_xer_flag_bytes();
  return places;
}

// SRR1 and the other exception SPRs have no register id in Unicorn 2.0.1.
// The place of each in a saved context is found once, as XER's flags are:
// a probe core moves a marker into it with mtspr, and the one place the
// marker's bytes appear is it.
namespace {

std::optional<std::size_t> probe_spr_offset(unsigned spr) {
  constexpr std::uint32_t kMarker = 0x5A3C0F96;
  uc_engine* uc = nullptr;
  if (uc_open(UC_ARCH_PPC, static_cast<uc_mode>(UC_MODE_PPC32 | UC_MODE_BIG_ENDIAN), &uc) != UC_ERR_OK) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> page(0x1000);
  // mtspr spr, r5
  const std::uint32_t mtspr_r5 = 0x7CA003A6 | ((spr & 0x1F) << 16) | ((spr >> 5) << 11);
  for (int i = 0; i < 4; ++i) page[i] = static_cast<std::uint8_t>(mtspr_r5 >> (24 - 8 * i));
  std::optional<std::size_t> found;
  uc_context* ctx = nullptr;
  const std::uint32_t zero = 0;  // r5 cleared again: the marker then lies in SRR1 alone
  if (uc_ctl_set_cpu_model(uc, UC_CPU_PPC32_603E_V4_1) == UC_ERR_OK &&
      uc_mem_map_ptr(uc, 0x1000, page.size(), UC_PROT_ALL, page.data()) == UC_ERR_OK &&
      uc_reg_write(uc, UC_PPC_REG_5, &kMarker) == UC_ERR_OK && uc_emu_start(uc, 0x1000, 0x1004, 0, 0) == UC_ERR_OK &&
      uc_reg_write(uc, UC_PPC_REG_5, &zero) == UC_ERR_OK && uc_context_alloc(uc, &ctx) == UC_ERR_OK &&
      uc_context_save(uc, ctx) == UC_ERR_OK) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(ctx);
    const std::size_t size = uc_context_size(uc);
    int hits = 0;
    for (std::size_t i = 0; i + 4 <= size; ++i) {
      std::uint32_t v;
      std::memcpy(&v, p + i, 4);
      if (v == kMarker) found = i, ++hits;
    }
    if (hits != 1) found.reset();
  }
  if (ctx) uc_context_free(ctx);
  uc_close(uc);
  return found;
}

}  // namespace

const std::optional<std::size_t>& srr1_offset() {
  static const std::optional<std::size_t> at = probe_spr_offset(27);
  return at;
}

std::optional<std::size_t> exception_spr_offset(unsigned spr) {
  static const std::array<std::optional<std::size_t>, 8> at = [] {
    std::array<std::optional<std::size_t>, 8> a;
    const unsigned sprs[] = {18, 19, 26, 27, 272, 273, 274, 275};
    for (int i = 0; i < 8; ++i) a[i] = probe_spr_offset(sprs[i]);
    return a;
  }();
  switch (spr) {
    case 18: return at[0];
    case 19: return at[1];
    case 26: return at[2];
    case 27: return at[3];
    case 272: case 273: case 274: case 275: return at[4 + spr - 272];
    default: return std::nullopt;
  }
}

}  // namespace mpc555
