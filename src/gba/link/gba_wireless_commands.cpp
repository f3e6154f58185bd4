// The wireless adapter's command set: what each command code needs (its
// word count and the adapter's role), what it does to the adapter and, for
// the radio commands, to the other adapters, and the reply it leaves for the
// machine. A refusal is the error reply (code 0xEE, one word: 1 for a
// command the adapter's role does not allow, 2 for an unknown code, a wrong
// word count or a byte count past its limit); nothing here throws.
#include <cstdio>
#include <vector>

#include "gba/link/gba_wireless.h"
#include "platform/env_switch.h"

namespace gba {

namespace {

// Listed hosts stay visible this long after they began advertising once
// they stop accepting.
constexpr std::uint64_t kListingCycles = 0x3000000;
// Added to the adapter's own cycle to give an absolute time in transmit_at, so a second send
// before that time replaces the first one's time instead of queueing another.
constexpr std::uint64_t kTransmitDelay = 4096;
// A host record is 7 words; more than 108 bytes means four are in.
constexpr std::size_t kHostRecordLimitBytes = 108;

constexpr std::uint32_t kErrorRole = 1;
constexpr std::uint32_t kErrorCommand = 2;

// `n` bytes packed least significant first into (n + 3) / 4 words.
void pack(std::vector<std::uint32_t>& out, const std::vector<std::uint8_t>& bytes) {
  // The last word is padded with zero bytes at its top: five bytes give two words, the second
  // holding one byte. An empty vector adds no word.
  for (std::size_t b = 0; b < bytes.size(); b += 4) {
    std::uint32_t w = 0;
    for (std::size_t i = 0; i < 4 && b + i < bytes.size(); ++i)
      w |= static_cast<std::uint32_t>(bytes[b + i]) << (8 * i);
    out.push_back(w);
  }
}

}  // namespace

// The received words are read from word_buffer and the reply goes to the same buffer, so each case
// builds its answer in the local `reply` and the buffer is rewritten only at the end. Cases leave
// through break, never return, because the code after the switch frames the reply and changes the
// phase.
void GbaWirelessDomain::command(std::uint64_t i) {
  Port& p = ports[i];
  const std::uint8_t code = p.command_code;
  const std::uint32_t words = p.word_count;
  const std::uint32_t w0 = p.word_buffer[0];
  const bool child = p.parent != -1;
  std::vector<std::uint32_t> reply;
  std::uint32_t error = 0;

  // The words each command takes and who may run it, tested in that order.
  const auto needs = [&](std::uint32_t count, bool allowed) {
    // The count comes first, so a command with both a wrong count and a wrong role answers 2, not
    // 1.
    if (words != count) {
      error = kErrorCommand;
    } else if (!allowed) {
      error = kErrorRole;
    }
    return error == 0;
  };
  // One word per occupied slot, slot number in the high half and the child's id in the low half:
  // id 0x1234 in slot 2 gives 0x00021234. Free slots are skipped, so the list may be empty.
  const auto slot_list = [&] {
    for (std::uint32_t k = 0; k < 4; ++k) {
      const std::int32_t q = p.children[k];
      if (q != -1) reply.push_back(k << 16 | ports[static_cast<std::uint64_t>(q)].adapter_id);
    }
  };
  const auto host_records = [&] {
    for (std::uint64_t j = 0; j < ports.size(); ++j) {
      if (j == i || !attached(j) || !ports[j].advertised) continue;
      if (reply.size() * 4 > kHostRecordLimitBytes) break;
      const Port& host = ports[j];
      // The first comparison guards the unsigned subtraction, which would wrap to a huge age if
      // the host's start lay ahead of this adapter's cycle. A host that still accepts is listed
      // whatever its age.
      if (!host.accepting && p.cycle > host.advertise_start &&
          p.cycle - host.advertise_start > kListingCycles)
        continue;
      // A full host stays in the list, with 0xFF as its free slot.
      reply.push_back(static_cast<std::uint32_t>(free_slot(j)) << 16 | host.adapter_id);
      for (const std::uint32_t b : host.broadcast) reply.push_back(b);
    }
  };

  switch (code) {
    case 0x10:
      if (!needs(0, true)) break;
      disconnect(i, 15);
      p.hosting = p.accepting = p.scanning = p.advertised = false;
      break;
    case 0x11:
      if (!needs(0, true)) break;
      {
        std::uint32_t in_use = 0;
        for (std::uint32_t k = 0; k < 4; ++k) {
          // One 0xFF byte per slot: slots 0 and 2 in use give 0x00FF00FF. A child counts the slot
          // it holds in its host.
          if (p.children[k] != -1 || (child && p.slot == k)) in_use |= 0xFFu << (8 * k);
        }
        reply.push_back(in_use);
      }
      break;
    case 0x12:
      if (needs(0, true)) reply.push_back(0x00830117);
      break;
    case 0x13:
      if (!needs(0, true)) break;
      // The order decides the answer when several flags are set. Command 0x1C sets scanning
      // without clearing hosting, so such a host reports as scanning. A child in slot 2 answers
      // 0x05040000 plus its id.
      if (child) {
        reply.push_back(0x05000000u | (0x10000u << p.slot) | p.adapter_id);
      } else if (p.scanning) {
        reply.push_back(0x03000000u | p.adapter_id);
      } else if (p.hosting && p.accepting) {
        reply.push_back(0x02000000u | p.adapter_id);
      } else if (p.hosting) {
        reply.push_back(0x01000000u | p.adapter_id);
      } else {
        reply.push_back(0);
      }
      break;
    case 0x14:
      if (!needs(0, true)) break;
      reply.push_back(free_slot(i));
      slot_list();
      break;
    case 0x15:
      if (!needs(0, true)) break;
      for (const std::uint32_t b : p.broadcast) reply.push_back(b);
      reply.push_back(p.config);
      reply.push_back(0x00000101);
      break;
    case 0x16:
      if (!needs(6, true)) break;
      for (std::size_t k = 0; k < 6; ++k) p.broadcast[k] = p.word_buffer[k];
      // New broadcast words restart the listing time only while the adapter accepts; otherwise
      // they are just stored.
      if (p.accepting) {
        p.advertised = true;
        p.advertise_start = p.cycle;
      }
      break;
    case 0x17:
      if (!needs(1, true)) break;
      p.config = w0;
      // Bits 16 and 17 count down from four: 0 leaves four slots and 3 leaves one, so the result
      // stays within 1 to 4.
      p.max_children = static_cast<std::uint8_t>(4 - ((w0 >> 16) & 3));
      break;
    case 0x19:
      if (!needs(0, !child)) break;
      p.hosting = p.accepting = true;
      p.scanning = false;
      p.advertised = true;
      p.advertise_start = p.cycle;
      break;
    case 0x1A:
      if (needs(0, p.hosting && p.accepting)) slot_list();
      break;
    case 0x1B:
      if (!needs(0, p.hosting && p.accepting)) break;
      slot_list();
      // Clearing accepting makes a repeated 0x1B a role error, while advertised stays set so that
      // the host remains listed for a time.
      p.accepting = false;
      break;
    case 0x1C:
      if (!needs(0, true)) break;
      p.accepting = false;
      p.scanning = true;
      break;
    case 0x1D:
      if (needs(0, p.scanning)) host_records();
      break;
    case 0x1E:
      if (!needs(0, p.scanning)) break;
      host_records();
      p.scanning = false;
      break;
    case 0x1F: {
      // A host with children may not join another host: it would keep
      // children without hosting them, a state no blob may hold.
      bool has_children = false;
      for (const std::int32_t c : p.children) has_children = has_children || c != -1;
      if (!needs(1, !child && !has_children)) break;
      const auto id = static_cast<std::uint16_t>(w0 & 0xFFFF);
      for (std::uint64_t j = 0; j < ports.size(); ++j) {
        if (j == i || !attached(j) || ports[j].adapter_id != id) continue;
        const std::uint8_t k = free_slot(j);
        // Both ends of the link are set together: the child's parent and slot must agree with the
        // host's children entry. A full host leaves everything unchanged and the reply is the same
        // empty one, so the game learns the outcome from 0x20 or 0x21.
        if (k != 0xFF) {
          p.slot = k;
          p.parent = static_cast<std::int32_t>(j);
          p.scanning = p.hosting = p.accepting = false;
          ports[j].children[k] = static_cast<std::int32_t>(i);
        }
        break;
      }
      break;
    }
    case 0x20:
    case 0x21:
      if (needs(0, true))
        reply.push_back(child ? (static_cast<std::uint32_t>(p.slot) << 16 | p.adapter_id) : 0x01000000u);
      break;
    case 0x24:
    case 0x25: {
      const bool host = p.hosting && !child;
      if (words == 0 || !(host || child)) {
        error = kErrorRole;
        break;
      }
      // A host's length is the low seven bits; a child's is a five-bit field chosen by its slot,
      // bits 18 to 22 for slot 2.
      const std::uint32_t n = host ? (w0 & 0x7F) : ((w0 >> (8 + 5 * p.slot)) & 0x1F);
      // The limits keep the copy inside send_bytes and a child's length within its 16-byte slot
      // buffer in the host. Five bytes need two data words, so words must be at least 3.
      if (n > (host ? 87u : 16u) || (words >= 2 && (words - 1) * 4 < n)) {
        error = kErrorCommand;
        break;
      }
      if (words >= 2) {
        for (std::uint32_t b = 0; b < n; ++b)
          p.send_bytes[b] = static_cast<std::uint8_t>(p.word_buffer[1 + b / 4] >> (8 * (b % 4)));
      }
      p.send_len = static_cast<std::uint8_t>(n);
      p.data_pending = true;
      // Only a host sets a transmit time; a child's bytes stay in its send buffer, marked by
      // data_pending.
      if (host) p.transmit_at = p.cycle + kTransmitDelay;
      break;
    }
    case 0x26:
      if (!needs(0, true)) break;
      if (child) {
        // Nothing received is an empty reply, not an error. Reading consumes the data, since
        // recv_len is zeroed afterwards.
        if (p.recv_len == 0) break;
        reply.push_back(p.recv_len);
        pack(reply, std::vector<std::uint8_t>(p.recv_bytes.begin(), p.recv_bytes.begin() + p.recv_len));
        p.recv_len = 0;
      } else {
        std::uint32_t header = 0;
        std::vector<std::uint8_t> data;
        for (std::uint32_t k = 0; k < 4; ++k) {
          // Lengths of at most 16 fit their five bits, so the sum never carries into the next
          // slot. Four bytes from slot 0 and three from slot 1 give 0x6400, and the seven bytes
          // are packed without a gap into two words.
          header += static_cast<std::uint32_t>(p.child_len[k]) << (8 + 5 * k);
          data.insert(data.end(), p.child_bytes[k].begin(), p.child_bytes[k].begin() + p.child_len[k]);
          p.child_len[k] = 0;
        }
        if (header == 0) break;
        reply.push_back(header);
        pack(reply, data);
      }
      break;
    case 0x27:
      // The result is not needed here, because the call itself records a wrong word count in
      // `error`.
      needs(0, true);
      break;
    case 0x30:
      if (needs(1, true)) disconnect(i, w0 & 0xF);
      break;
    case 0x37:
      if (needs(0, p.hosting)) p.transmit_at = p.cycle + kTransmitDelay;
      break;
    case 0x3D:
      if (!needs(0, true)) break;
      // Beyond what 0x10 clears, this also drops the wait, its event and the pending transmission;
      // the configuration and broadcast words survive.
      disconnect(i, 15);
      p.waiting = p.event_ready = p.event_sent = false;
      p.hosting = p.accepting = p.scanning = p.advertised = p.data_pending = false;
      p.transmit_at = 0;
      p.wait_deadline = 0;
      break;
    default:
      error = kErrorCommand;
      break;
  }

  if (korvane::env::present("GBA_RFU_TRACE")) {
    std::fprintf(stderr,
                 "rfu adapter=%zu cycle=%llu cmd=%02x words=%u reply=%zu error=%u parent=%d slot=%u\n",
                 static_cast<std::size_t>(i), static_cast<unsigned long long>(p.cycle), code, words,
                 error != 0 ? std::size_t{0} : reply.size(), error, p.parent, static_cast<unsigned>(p.slot));
  }

  // Safe to clear now, as w0 and the reply are copies; otherwise old command words would remain
  // behind a shorter reply.
  p.word_buffer.fill(0);
  if (error != 0) {
    p.command_code = 0xEE;
    p.word_count = 1;
    p.word_buffer[0] = error;
  } else {
    // A reply code is the command with its top bit set, so 0x13 is answered by 0x93.
    p.command_code = static_cast<std::uint8_t>(code | 0x80);
    for (std::size_t k = 0; k < reply.size(); ++k) p.word_buffer[k] = reply[k];
    p.word_count = static_cast<std::uint16_t>(reply.size());
  }
  p.word_index = 0;
  p.phase = 3;
}

}  // namespace gba
