// Writes the seed corpora of the fuzz harnesses into DIR/<harness>/: a
// state of a fresh machine, run and generator configurations using every
// table, battery saves of each kind, a cartridge header, an overlay seal,
// cable and radio blobs, session states at rest, a paired checkpoint archive
// and its proposal, a replay segment, a client's request lines and netplay
// datagrams and exchanges, and the guest memory of synthetic levels.
// Run by the fuzz build; nothing here comes from outside the project.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../qlnk/qlnk_datagrams.h"
#include "../qlnk/qlnk_recorded_exchange.h"
#include "debug/replay_writer.h"
#include "fuzz_checkpoint_seeds.h"
#include "fuzz_netplay_setup.h"
#include "fuzz_room_seeds.h"
#include "fuzz_session_sessions.h"
#include "fuzz_vornhle_layout.h"
#include "game/support/vorn_scenes.h"
#include "game/support/vorn_synth.h"
#include "game/support/vorn_wall_synth.h"
#include "gba/link/gba_link_hub.h"
#include "gba/link/gba_wireless.h"
#include "gba/link/simulation_state_codec.h"
#include "gba/machine.h"
#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu.h"
#include "multiplayer/multiplayer_checkpoint.h"
#include "persist/snapshot.h"
#include "runtime/runtime_bind.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime_iface/runtime_iface.h"

namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write(const fs::path& path, const std::string& text) {
  write(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::vector<std::uint8_t> state_seed() {
  static korvane::Console console;
  gba::Machine& machine = console.machine();
  gba::GbaBus& bus = machine.bus;
  gba::GbaPpu& ppu = machine.ppu;
  bus.save.configure_sram(32768);
  bus.rtc.set_emulated_clock(0, 0);
  korvane::runtime_bind(console);
  runtime_init(&bus);
  g_cpu.cpsr = 0x1F;
  g_cpu.R[15] = 0x08000000;
  korvane::debug::SnapshotContext ctx;
  ctx.bus = &bus;
  ctx.ppu = &ppu;
  std::vector<std::uint8_t> bytes;
  std::string error;
  korvane::debug::save_state_bytes(&bytes, ctx, &error);
  return bytes;
}

// A cartridge header: the entry branch, the fixed byte, a title and code.
std::vector<std::uint8_t> header_seed() {
  std::vector<std::uint8_t> rom(0x200, 0);
  rom[0] = 0x2E, rom[1] = 0x00, rom[2] = 0x00, rom[3] = 0xEA;  // b 0x080000C0
  const std::string title = "KORVANE FUZZKFZZ01";
  for (std::size_t i = 0; i < title.size(); ++i) rom[0xA0 + i] = static_cast<std::uint8_t>(title[i]);
  rom[0xB2] = 0x96;
  const std::string marker = "SRAM_V113";
  for (std::size_t i = 0; i < marker.size(); ++i) rom[0x100 + i] = static_cast<std::uint8_t>(marker[i]);
  return rom;
}

// A cable of `ports` machines saved idle, 1,000 cycles into a multiplayer
// transfer or 100 cycles into a normal 8-bit one; `wired` ports attached.
// The device state of a machine set up as a session's, with one save type
// (0 SRAM, 1 Flash, 2 EEPROM) and something in every section.
std::vector<std::uint8_t> device_seed(int kind) {
  static const std::vector<std::uint8_t> rom(0x4000, 0);
  gba::Machine m;
  m.load_cartridge(rom.data(), rom.size());
  m.bus.rtc.set_emulated_clock(0, 0);
  gba::GbaSave& save = m.bus.save;
  if (kind == 0) save.configure_sram(0x8000);
  if (kind == 1) save.configure_flash(0x20000);
  if (kind == 2) save.configure_eeprom(8192);
  for (std::size_t i = 0; i < m.bus.ewram.size(); ++i) m.bus.ewram[i] = static_cast<std::uint8_t>(i * 13);
  for (auto& b : save.sram) b = 0x5A;
  for (auto& b : save.flash) b = 0xA5;
  if (kind == 2) save.eeprom_bits = {1, 1, 0};
  m.bus.io.timers.restore(0, {0xFF00, 0xFF80, 0x00C1, 20});
  m.bus.audio.ch1.square.active = 1;
  m.bus.audio.ch1.square.volume = 15;
  m.bus.audio.ch1.square.frequency = 1700;
  m.bus.audio.master_enable = 1;
  m.bus.audio.fifo[0].count = 2;
  m.bus.audio.fifo[0].write = 2;
  m.bus.rtc.active = true;
  m.bus.gpio.direction = 5;
  m.ppu.line = 120;
  m.ppu.dot = 10;
  m.ppu.vcount = 120;
  return gba::save_device_state(m.bus, m.ppu);
}

enum class LinkSeed { Idle, Multiplayer, Normal };
std::vector<std::uint8_t> link_seed(std::uint64_t ports, std::uint64_t wired, LinkSeed kind) {
  gba::GbaLinkHub hub(ports);
  std::vector<std::unique_ptr<gba::Machine>> machines;
  for (std::uint64_t i = 0; i < ports; ++i) {
    machines.push_back(std::make_unique<gba::Machine>());
    if (i < wired) machines[i]->attach_serial(&hub.endpoint(i));
  }
  const auto write = [&](std::uint64_t i, std::uint32_t offset, std::uint16_t value) {
    machines[i]->bus.write16(0x04000000 + offset, value);
  };
  const auto run = [&](std::uint64_t cycles) {
    while (cycles > 0) {
      std::uint64_t step = cycles;
      for (const auto& m : machines) step = std::min<std::uint64_t>(step, m->cycles_until_next_event());
      for (const auto& m : machines) m->advance(step);
      cycles -= step;
    }
  };
  run(300);
  const bool normal = kind == LinkSeed::Normal;
  for (std::uint64_t i = 0; i < ports; ++i) {
    write(i, 0x134, 0x0000);
    write(i, 0x128, normal ? 0x4000 : 0x6001);
    write(i, 0x12A, static_cast<std::uint16_t>(0x5100 + i));
  }
  if (kind == LinkSeed::Multiplayer) write(0, 0x128, 0x6081);
  if (normal) {
    for (std::uint64_t i = ports; i-- > 0;) write(i, 0x128, i == 0 ? 0x4081 : 0x4080);
  }
  run(kind == LinkSeed::Multiplayer ? 1000 : 100);
  return hub.save_state();
}

// A domain of two adapters on two machines, driven word by word as a game's
// transfers would: logged in, hosting with a child, or waiting for an event.
enum class WirelessSeed { LoggedIn, Hosting, Waiting };
std::vector<std::uint8_t> wireless_seed(WirelessSeed kind) {
  gba::GbaWirelessDomain domain(2);
  std::vector<std::unique_ptr<gba::Machine>> machines;
  for (std::uint64_t i = 0; i < 2; ++i) {
    machines.push_back(std::make_unique<gba::Machine>());
    machines[i]->attach_serial(&domain.endpoint(i));
  }
  const auto command = [&](std::uint64_t i, std::uint8_t code, const std::vector<std::uint32_t>& words) {
    domain.exchange(i, 0x99660000u | static_cast<std::uint32_t>(words.size()) << 8 | code);
    for (const std::uint32_t w : words) domain.exchange(i, w);
    while (domain.ports[i].phase == 3) domain.exchange(i, 0x80000000);
  };
  for (std::uint64_t i = 0; i < 2; ++i) {
    const std::uint16_t login[] = {0x494E, 0x544E, 0x4E45, 0x4F44, 0x8001};
    std::uint16_t last = 0;
    for (const std::uint16_t h : login) {
      domain.exchange(i, static_cast<std::uint32_t>(static_cast<std::uint16_t>(~last)) << 16 | h);
      last = h;
    }
  }
  if (kind != WirelessSeed::LoggedIn) {
    command(0, 0x19, {});
    command(1, 0x1C, {});
    command(1, 0x1F, {0x6000});
    command(1, 0x24, {0x00000200, 0x00002211});
  }
  if (kind == WirelessSeed::Waiting) {
    command(1, 0x17, {0x00000002});
    command(1, 0x27, {});
    command(0, 0x37, {});
  }
  return domain.save_state();
}

// A replay segment of two frames of the replay harness's stand-in machine:
// the .state length, a checkpoint that puts the machine at frame 0, and the
// text with the checkpoint, inputs, fingerprints and the closing record.
std::vector<std::uint8_t> replay_seed() {
  const std::vector<std::uint8_t> checkpoint(16, 0);
  const std::uint32_t word = 0;
  char hashes[64];
  std::snprintf(hashes, sizeof hashes, "%016llx %016llx",
                static_cast<unsigned long long>(korvane::debug::replay_hash(&word, sizeof word)),
                static_cast<unsigned long long>(korvane::debug::replay_hash(nullptr, 0)));
  char checkpoint_line[64];
  std::snprintf(
      checkpoint_line, sizeof checkpoint_line, "S 0 16 %016llx C\n",
      static_cast<unsigned long long>(korvane::debug::replay_hash(checkpoint.data(), checkpoint.size())));
  const std::string input = " 03ff 0 -1 -9223372036854775808 240 160 0 0 0 0 l\n";
  const std::string text =
      "KORVANE-REPLAY 1\nBUILD 000000000000 0000000000000000 Fuzz\nROM "
      "0123456789abcdef0123456789abcdef01234567\nSEGMENT 1 0\n" +
      std::string(checkpoint_line) + "T 0\nI 0" + input + "H 1 " + hashes + "\nI 1" + input + "H 2 " +
      hashes + "\nI 2" + input + "E 2\n";
  std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(checkpoint.size()), 0};
  bytes.insert(bytes.end(), checkpoint.begin(), checkpoint.end());
  bytes.insert(bytes.end(), text.begin(), text.end());
  return bytes;
}

// IWRAM and the start of EWRAM of the synthetic levels: the empty one and
// the benchmark grid.
std::vector<std::uint8_t> scene_seed(const vornsynth::Level& level) {
  vornsynth::Image image;
  image.place_level(level);
  std::vector<std::uint8_t> bytes(image.iwram.begin(), image.iwram.end());
  bytes.insert(bytes.end(), image.ewram.begin(), image.ewram.begin() + 0x10000);
  return bytes;
}

// The wall routine's memories of a one-sided wall across the view and of
// the same wall two-sided, laid out as fuzz_vornhle reads its input.
std::vector<std::uint8_t> wall_seed(bool two_sided) {
  vornsynth::WallLevel level;
  level.vertices = {{-4, 16}, {4, 16}};
  level.sides = {vornsynth::WallSide{}};
  level.sides[0].middle = 0;
  level.lines = {vornsynth::WallLine{}};
  level.textures = {vornsynth::WallTexture{}};
  level.segments = {vornsynth::WallSegment{}};
  if (two_sided) {
    level.sectors.push_back(vornsynth::WallSector{});
    level.sectors[1].floor = 16 << 8;
    level.sectors[1].ceiling = 96 << 8;
    level.sides.push_back(vornsynth::WallSide{});
    level.sides[1].sector = 1;
    level.lines[0].back = 1;
    level.lines[0].flags = 0x0004;
    level.textures[0].flags = 0x02;
    level.segments[0].flags = 0x2001;
  }
  vornsynth::WallMemory memory;
  memory.place(level);
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t word : {memory.segment(0), 0xFFFFFFFFu, 120u})
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * b)));
  for (const fuzz_vornhle::Range& range : fuzz_vornhle::kRanges)
    for (std::uint32_t i = 0; i < range.size; ++i) bytes.push_back(memory.get8(range.guest + i));
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  const fs::path dir = argv[1];
  write(dir / "fuzz_state" / "fresh.state", state_seed());
  write(
      dir / "fuzz_run_config" / "game.toml",
      "[game]\nname = \"Vorn Kessa Advance\"\ndefault_region = \"eu\"\n[rom]\nsha1 = "
      "\"0123456789abcdef0123456789abcdef01234567\"\ncrc32 = 0x1234ABCD\npath = \"game.gba\"\n[bios]\npath = "
      "\"bios.bin\"\n[save]\ntype = \"flash\"\nsize = 131072\npath = \"saves/game.sav\"\n[video]\nscale = 3\n"
      "internal_resolution = 2\nwidescreen = 40\n[audio]\nshadow = true\n");
  write(dir / "fuzz_generator_config" / "gen.toml",
        "entry = 0x08000000\nentry_mode = \"arm\"\nresume_every_instruction = false\n"
        "[[extra_func]]\naddr = 0x08000100\nmode = \"thumb\"\nname = \"helper\"\n"
        "[[data]]\nstart = 0x08001000\nend = 0x08001100\n"
        "[[jump_table]]\naddr = 0x08002000\ncount = 4\nformat = \"abs32\"\nstride = 4\nentries_mode = "
        "\"auto\"\n"
        "[[thumb_rel_table]]\ntable = 0x08003000\nentry_size = 2\ncount = 8\nbase = 0x08003000\n"
        "[[ram_template]]\nsource = 0x08004000\nsize = 16\nmode = \"arm\"\n"
        "[[exclude]]\naddr = 0x08005000\nreason = \"data\"\n");
  for (std::uint8_t kind = 0; kind < 5; ++kind) {
    const std::size_t sizes[] = {32768, 65536, 131072, 512, 8192};
    std::vector<std::uint8_t> file(sizes[kind] + 1, 0xFF);
    file[0] = kind;
    write(dir / "fuzz_battery_save" / ("kind" + std::to_string(kind) + ".sav"), file);
  }
  write(dir / "fuzz_rom_header" / "header.gba", header_seed());
  for (std::uint64_t ports = 2; ports <= 4; ++ports) {
    const fs::path link = dir / "fuzz_link_state";
    const std::string n = std::to_string(ports);
    write(link / ("idle" + n + ".glnk"), link_seed(ports, ports, LinkSeed::Idle));
    write(link / ("idle" + n + "-unwired.glnk"), link_seed(ports, ports - 1, LinkSeed::Idle));
    write(link / ("multiplayer" + n + ".glnk"), link_seed(ports, ports, LinkSeed::Multiplayer));
    write(link / ("normal" + n + ".glnk"), link_seed(ports, ports, LinkSeed::Normal));
  }
  const char* save_kinds[] = {"sram", "flash", "eeprom"};
  for (int kind = 0; kind < 3; ++kind)
    write(dir / "fuzz_device_state" / (std::string(save_kinds[kind]) + ".bin"), device_seed(kind));
  write(dir / "fuzz_session_state" / "cable.gbss", fuzz_session::make(false)->save_state());
  write(dir / "fuzz_session_state" / "wireless.gbss", fuzz_session::make(true)->save_state());
  const korvane::GbaConfirmedCheckpoint agreed = fuzz_checkpoint::checkpoint();
  write(dir / "fuzz_checkpoint_archive" / "agreed.gbca",
        korvane::gba_encode_checkpoint_archive(fuzz_checkpoint::kIdentity, agreed));
  write(dir / "fuzz_checkpoint_archive" / "proposal.gbcp",
        korvane::checkpoint_detail::proposal(fuzz_checkpoint::kIdentity, agreed));
  const fs::path radio = dir / "fuzz_wireless_state";
  write(radio / "logged-in.grfu", wireless_seed(WirelessSeed::LoggedIn));
  write(radio / "hosting.grfu", wireless_seed(WirelessSeed::Hosting));
  write(radio / "waiting.grfu", wireless_seed(WirelessSeed::Waiting));
  write(dir / "fuzz_replay_segment" / "two-frames.bin", replay_seed());
  write(dir / "fuzz_tcp_request" / "requests.txt",
        "ping\r\n{\"cmd\":\"frame\"}\n{\"cmd\":\"read_iwram\",\"addr\":50331648,\"len\":16}\n"
        "{\"cmd\":\"write_mem\",\"addr\":0x02000000,\"hex\":\"0a0b\"}\n{\"cmd\":\"run_frames\",\"n\":\"7\"}\n"
        "{\"cmd\":\"savestate_save\",\"path\":\"sub/a\\\\b.state\"}\n"
        "{\"cmd\":\"savestate_load\",\"path\":\"../x\"}\n{\"cmd\":\"fp_save\",\"path\":\"/tmp/x\"}\n"
        "{\"cmd\":\"symbol\",\"addr\":134217728}\n{\"cmd\":\"state_hash\"}\n{\"cmd\":\"quit\"}\n");
  write(dir / "fuzz_pc_menu_text" / "online.ini",
        "# Vorn Kessa Advance online: your name in rooms and chat, and the room server.\n"
        "name=  Sixteen chars ok  \r\nserver=127.0.0.1:27893\nName=x\n");
  write(dir / "fuzz_pc_menu_text" / "request.txt",
        "{\"cmd\":\"vorn_menu\",\"open\":\"online\",\"key\":\"enter\",\"text\":\"a\\\"b\","
        "\"mx\":-1.5e3,\"my\":\"render\":\"x.pam\"}\n");
  write(dir / "fuzz_vorn_debug_line" / "mouse.txt",
        "{\"cmd\":\"vorn_mouse\",\"dx\":-5,\"neg\":1,\"dy\":0x10}");
  write(dir / "fuzz_vorn_debug_line" / "pointer.txt",
        "{\"cmd\":\"vorn_pointer\",\"x\":010,\"y\":99999999999999999999,\"l\":1,\"wu\":3,\"wd\":5}");
  write(dir / "fuzz_vorn_debug_line" / "shot.txt",
        "{\"cmd\":\"vorn_scene_shot\",\"w\":320,\"h\":200,\"native\":0}");
  write(dir / "fuzz_vorn_debug_line" / "watch.txt",
        "{\"cmd\":\"vorn_watch\",\"addr\":33554432,\"len\":4096}");
  write(dir / "fuzz_vorn_debug_line" / "log.txt", "{\"cmd\":\"vorn_watch_log\"}");
  write(dir / "fuzz_netplay_rows" / "opening.txt", "1 0 59 0x1\n1 30 30 0\n0 0 599 0x7FF\n3 10 20 017\n");
  write(dir / "fuzz_netplay_rows" / "bad.txt", "0 10 9 1\n2 0 1000000 x\n0 0 5 99999999999999999999\n");
  write(dir / "fuzz_pc_settings" / "vorn_pc.ini",
        "mouse_aim = 1\nmouse_sensitivity = 10\nwasd = 1\nmouse_invert_y = 0\nfullscreen = 1\nfilter = 0\n"
        "native_renderer = 1\nresolution = 0\nfov = 100\n");
  write(dir / "fuzz_pc_settings" / "odd.ini",
        "fov=-99999999999\r\nmouse_sensitivity =+41\n\tFOV = 3\nresolution = 7 filter = -2\nwasd : 1\n");
  for (const auto& d : qlnk_test::every_type(kQLnkMatchMagic, 7))
    write(dir / "fuzz_qlnk_datagram" / (d.name + ".bin"), d.bytes);
  // The session harness reads records of a header byte (the client, no
  // source slot), a u16 length and the datagram.
  std::vector<std::uint8_t> exchange;
  for (const auto& d : qlnk_test::record_two_slot_exchange(40)) {
    exchange.insert(exchange.end(),
                    {0x0F, static_cast<std::uint8_t>(d.size()), static_cast<std::uint8_t>(d.size() >> 8)});
    exchange.insert(exchange.end(), d.begin(), d.end());
  }
  write(dir / "fuzz_qlnk_session" / "two_slot_exchange.bin", exchange);
  // A recorded transfer to the receiving client (header 0x4F) with the
  // acknowledgements as the hub's seat 1 would send them (0x81), and one
  // rollback-control datagram of every kind from seat 1 to the hub.
  std::vector<std::vector<std::uint8_t>> acks;
  std::vector<std::uint8_t> transfer;
  auto record = [&](std::uint8_t head, const std::vector<std::uint8_t>& d) {
    transfer.insert(transfer.end(),
                    {head, static_cast<std::uint8_t>(d.size()), static_cast<std::uint8_t>(d.size() >> 8)});
    transfer.insert(transfer.end(), d.begin(), d.end());
  };
  for (const auto& d : qlnk_test::record_two_slot_exchange(4, 3000, &acks)) record(0x4F, d);
  for (const auto& d : acks) record(0x81, d);
  write(dir / "fuzz_qlnk_session" / "transfer.bin", transfer);
  std::vector<std::uint8_t> control;
  for (const auto& d : qlnk_test::every_type(kQLnkMatchMagic, 7)) {
    QLnkMsg m;
    if (qlnk_proto_decode(d.bytes.data(), d.bytes.size(), kQLnkMatchMagic, &m) != 0 ||
        !qlnk_proto_is_rb_control(m.type))
      continue;
    m.input_epoch = 0;
    std::vector<std::uint8_t> again(kQLnkMaxDatagram);
    again.resize(
        static_cast<std::size_t>(qlnk_test::reencode(m, kQLnkMatchMagic, again.data(), again.size())));
    control.insert(control.end(), {0x81, static_cast<std::uint8_t>(again.size()), 0});
    control.insert(control.end(), again.begin(), again.end());
  }
  write(dir / "fuzz_qlnk_session" / "rb_control.bin", control);
  // The rollback mode ("QRB1", then records for seat 1 of a two-slot
  // session): seat 0's lockstep datagrams; empty records while the boot
  // gate waits out its 4,000 ms for a tick-0 digest that never comes (each
  // record is 3 ms on the harness clock); one rollback-control datagram of
  // every kind from seat 0; then more empty records.
  std::vector<std::uint8_t> rollback = {'Q', 'R', 'B', '1'};
  auto rb_record = [&](const std::vector<std::uint8_t>& d) {
    rollback.insert(rollback.end(),
                    {0x0F, static_cast<std::uint8_t>(d.size()), static_cast<std::uint8_t>(d.size() >> 8)});
    rollback.insert(rollback.end(), d.begin(), d.end());
  };
  for (const auto& d : qlnk_test::record_two_slot_exchange(40)) rb_record(d);
  for (int i = 0; i < 1400; ++i) rb_record({});
  for (const auto& d : qlnk_test::every_type(kQLnkMatchMagic, 7)) {
    QLnkMsg m;
    if (qlnk_proto_decode(d.bytes.data(), d.bytes.size(), kQLnkMatchMagic, &m) != 0 ||
        !qlnk_proto_is_rb_control(m.type))
      continue;
    m.input_epoch = 0;
    m.sender_slot = 0;
    for (std::uint8_t kind = 0; kind < 7; ++kind) {
      if (m.type == QLNK_MSG_RB_SYNC) m.rb_sync_kind = kind;
      std::vector<std::uint8_t> again(kQLnkMaxDatagram);
      again.resize(
          static_cast<std::size_t>(qlnk_test::reencode(m, kQLnkMatchMagic, again.data(), again.size())));
      rb_record(again);
      if (m.type != QLNK_MSG_RB_SYNC) break;
    }
  }
  for (int i = 0; i < 100; ++i) rb_record({});
  write(dir / "fuzz_qlnk_session" / "rollback.bin", rollback);
  write(dir / "fuzz_overlay_seal" / "seal.sum",
        "abi=7 backend=gcc pc=08004100 mode=t end=0800412C crc=B619AF60 source_sha1=" + std::string(40, 'a') +
            " dll_sha1=" + std::string(40, 'b') + " mac=" + std::string(64, 'c') + "\n");
  write(dir / "fuzz_vornscene" / "empty_level.bin", scene_seed(vornsynth::Level{}));
  write(dir / "fuzz_vornscene" / "grid_level.bin", scene_seed(vornsynth::benchmark_level()));
  write(dir / "fuzz_vornhle" / "one_sided_wall.bin", wall_seed(false));
  write(dir / "fuzz_vornhle" / "two_sided_masked_wall.bin", wall_seed(true));
  for (const vornsynth::NamedScene& scene : vornsynth::named_scenes())
    write(dir / "fuzz_vornscene" / ("scene_" + std::string(scene.name) + ".bin"), scene_seed(scene.build()));
  for (const auto& [name, bytes] : room_seeds::every_type())
    write(dir / "fuzz_room_datagram" / (name + ".bin"), bytes);
  {
    // Relay pieces as the other player's bridge sends them, each after its
    // u16 length: a single-piece datagram, then a three-piece one whose
    // pieces come in the order 2, 0, 0, 1.
    const auto piece = [](std::vector<std::uint8_t>& out, std::uint16_t sequence, std::uint8_t index,
                          std::uint8_t count, std::size_t bytes) {
      const std::size_t n = 4 + bytes;
      out.push_back(static_cast<std::uint8_t>(n & 0xFF));
      out.push_back(static_cast<std::uint8_t>(n >> 8));
      out.insert(out.end(), {static_cast<std::uint8_t>(sequence & 0xFF),
                             static_cast<std::uint8_t>(sequence >> 8), index, count});
      for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(index * 31 + i));
    };
    std::vector<std::uint8_t> pieces;
    piece(pieces, 0, 0, 1, 40);
    for (std::uint8_t index : {2, 0, 0, 1}) piece(pieces, 1, index, 3, index == 2 ? 100 : 1168);
    write(dir / "fuzz_relay_pieces" / "reordered.bin", pieces);
  }
  {
    // The records of a completed two-seat startup and a snapshot blob.
    const fuzz_netplay::Setup netplay;
    const fs::path records = dir / "fuzz_netplay_records";
    write(records / "owner_seat0.gbsv", netplay.host_record());
    write(records / "owner_seat1.gbsv", netplay.startup->owner_records()[1]);
    write(records / "assembly.gbsa", netplay.assembly());
    write(records / "snapshot.gbn1", netplay.snapshot());
  }
  return 0;
}
