// The discovery driver: a depth-first worklist of seeds over the trace, and
// the post-pass that turns the traced functions into the final list.
#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "translator/function_finder.h"

namespace korvane {

namespace {

// Heuristics that keep proposing new seeds must not run away with memory.
constexpr size_t kWorklistBrake = 2000000;

// A worklist item. Whatever a trace proposes inherits the `initial` flag of the item being traced,
// and items with that flag are still traced after max_functions has been reached.
struct QueuedSeed {
  FunctionSeed seed;
  bool initial = false;
};

// Bits OR-ed together per function key. A key with both bits was given as an initial seed and also
// reached by discovery, and the final counters tell the three combinations apart.
constexpr uint8_t kOriginSeeded = 1;
constexpr uint8_t kOriginDiscovered = 2;

// Functions that can clamp or host one another share a mode and the offset
// between where they run and where the image holds them.
struct GroupKey {
  CpuMode mode;
  // Image address minus run address: 0 for code that runs where it is stored. A function stored at
  // 0x08001000 and run at 0x03000000 has delta 0x05001000, so it never clamps or hosts code with
  // another offset.
  int64_t delta;
  bool operator==(const GroupKey& o) const { return mode == o.mode && delta == o.delta; }
};

struct GroupKeyHash {
  size_t operator()(const GroupKey& k) const {
    return std::hash<int64_t>()(k.delta) * 31 + static_cast<size_t>(k.mode);
  }
};

GroupKey group_of(const Function& f) {
  return GroupKey{f.mode, static_cast<int64_t>(f.image_address) - static_cast<int64_t>(f.entry)};
}

uint32_t instruction_size(CpuMode mode) { return mode == CpuMode::Thumb ? 2 : 4; }

}  // namespace

// Works in three stages: collect and index the seeds, trace them depth first through
// discover_one(), then sort, clamp, fold and count the result. The limit max_functions is soft,
// because initial seeds and what descends from them are traced regardless of it.
void FunctionFinder::run(uint64_t max_functions) {
  // --- Preparation.
  std::unordered_set<uint64_t> initial_keys;
  // Both the key set and the count must be taken before seeds_ grows below. Afterwards the index
  // alone (i < initial_count) tells an initial seed from an added one.
  for (const FunctionSeed& s : seeds_) initial_keys.insert(function_key(s.address, s.mode));
  const size_t initial_count = seeds_.size();
  counters_.initial_seeds = initial_count;

  std::vector<FunctionSeed> copy_seeds = collect_code_copy_seeds();
  counters_.code_copy_seeds = copy_seeds.size();
  for (FunctionSeed& s : copy_seeds) seeds_.push_back(std::move(s));
  for (FunctionSeed& s : collect_referenced_callback_seeds()) seeds_.push_back(std::move(s));

  // A seed inside a data range is reported here but stays in the list. Its trace runs into the
  // same range check at its first instruction.
  for (const FunctionSeed& s : seeds_) {
    if (addr_in_data_range(s.address)) record_collision(s.address, 0, s.name, "seed");
  }

  std::unordered_set<uint64_t> all_seed_keys;
  std::unordered_map<uint64_t, size_t> seed_info;  // key -> first seed with that key
  for (size_t i = 0; i < seeds_.size(); ++i) {
    const uint64_t key = function_key(seeds_[i].address, seeds_[i].mode);
    all_seed_keys.insert(key);
    // emplace() does not replace an existing entry, so with duplicate keys the earliest seed
    // supplies the name and image address used later.
    seed_info.emplace(key, i);
  }
  // Starting from all seed keys keeps a callee that is also a seed from being queued a second
  // time. It is traced when its own item comes up.
  std::unordered_set<uint64_t> seen = all_seed_keys;
  std::unordered_map<uint64_t, uint8_t> origin;

  // The worklist is walked by position and new items go right after the
  // current one. Items not yet taken are kept as a stack (next item on top),
  // which gives the same order without shifting the list on every insert.
  std::vector<QueuedSeed> pending;
  size_t taken = 0;
  // Pushes in reverse so that the first item ends on top: for A, B the stack receives B, then A,
  // and A is popped first. It also empties the list, which lets the main loop reuse `collected`.
  auto push_in_order = [&pending](std::vector<QueuedSeed>& items) {
    for (auto it = items.rbegin(); it != items.rend(); ++it) pending.push_back(std::move(*it));
    items.clear();
  };
  {
    std::vector<QueuedSeed> items;
    items.reserve(seeds_.size());
    for (size_t i = 0; i < seeds_.size(); ++i) {
      const bool initial = i < initial_count;
      origin[function_key(seeds_[i].address, seeds_[i].mode)] |= initial ? kOriginSeeded : kOriginDiscovered;
      items.push_back(QueuedSeed{seeds_[i], initial});
    }
    push_in_order(items);
  }
  // Counts the items flagged initial that are still pending. The budget may stop the loop only
  // once this is 0, so it has to rise whenever such items are pushed and fall when they are
  // popped.
  size_t remaining_initial = initial_count;
  auto over_budget = [&] { return functions_.size() >= max_functions && remaining_initial == 0; };

  // --- Main loop.
  std::vector<QueuedSeed> collected;
  for (;;) {
    // An empty stack is not the end yet. Deferred callback seeds are queued first, then the
    // remembered call sites are harvested. The loop ends when neither source has anything left.
    if (pending.empty()) {
      if (!deferred_callback_seeds_.empty()) {
        if (over_budget()) break;
        for (const FunctionSeed& s : deferred_callback_seeds_) {
          const uint64_t key = function_key(s.address, s.mode);
          if (!seen.insert(key).second) continue;
          issued_callback_keys_.insert(key);
          origin[key] |= kOriginDiscovered;
          collected.push_back(QueuedSeed{s, false});
          ++counters_.callback_seeds;
        }
        // Without this clear a batch whose keys were all seen before would push nothing, and the
        // loop would return to this branch forever.
        deferred_callback_seeds_.clear();
        push_in_order(collected);
        continue;
      }
      if (contextual_call_sites_.empty() || over_budget()) break;
      // The set is taken over as a whole because the traces that follow can add new sites. A
      // moved-from set has unspecified content, hence the explicit clear.
      const std::set<uint32_t> sites = std::move(contextual_call_sites_);
      contextual_call_sites_.clear();
      for (uint32_t site : sites)
        harvest_contextual_callbacks(site, 0, {0, 0, 0, 0}, 0, true, CallbackFlow::CallSite);
      for (FunctionSeed& s : callback_seeds_) {
        const uint64_t key = function_key(s.address, s.mode);
        if (!seen.insert(key).second) continue;
        origin[key] |= kOriginDiscovered;
        collected.push_back(QueuedSeed{std::move(s), false});
      }
      callback_seeds_.clear();
      push_in_order(collected);
      continue;
    }

    if (over_budget()) break;
    // Everything queued so far, including items that turned out to be duplicates or were skipped.
    // Hitting the brake ends discovery only; the post-pass still runs on the functions found.
    const size_t worklist_size = taken + pending.size();
    if (worklist_size > kWorklistBrake) {
      std::fprintf(
          stderr,
          "[finder] WORKLIST BRAKE at %zu (pos=%zu functions=%zu) \xE2\x80\x94 halting; discovery is not "
          "converging\n",
          worklist_size, taken, functions_.size());
      std::fflush(stderr);
      break;
    }

    QueuedSeed item = std::move(pending.back());
    pending.pop_back();
    ++taken;
    bool initial = item.initial;
    if (initial && remaining_initial > 0) --remaining_initial;

    const uint64_t key = function_key(item.seed.address, item.seed.mode);
    auto info = seed_info.find(key);
    const FunctionSeed* first_seed = info != seed_info.end() ? &seeds_[info->second] : nullptr;
    // Reached when an added seed, such as one from a code copy, has the same key as an initial
    // seed. It then gets the same exemption from the limit.
    if (!initial && initial_keys.count(key)) initial = true;
    // Skips rather than stops, since initial items may still lie deeper in the stack.
    if (!initial && functions_.size() >= max_functions) continue;

    // Name and image have opposite priorities: the first seed's name wins over the item's, while
    // the item's own image address wins over the first seed's. An image address of 0 makes
    // discover_one() work out the mapping itself.
    const std::string& name = first_seed && !first_seed->name.empty() ? first_seed->name : item.seed.name;
    const uint32_t image = item.seed.image_address != 0 ? item.seed.image_address
                           : first_seed                 ? first_seed->image_address
                                                        : 0;
    // discover_one() returns nothing, so growth of functions_ is the sign that a function was
    // added. Duplicates, unmapped addresses and discarded traces leave the size alone and have no
    // callees to queue.
    const size_t before = functions_.size();
    discover_one(item.seed.address, item.seed.mode, name, image, item.seed.tentative);
    if (functions_.size() == before) continue;

    const Function& fn = functions_.back();
    const CpuMode fn_mode = fn.mode;
    const uint64_t fn_key = function_key(fn.entry, fn_mode);
    auto take = [&](FunctionSeed&& s) {
      const uint64_t k = function_key(s.address, s.mode);
      // Marked before the `seen` test, so a seed that code also reaches gets the discovered bit
      // even though it is not queued again.
      origin[k] |= kOriginDiscovered;
      if (seen.insert(k).second) collected.push_back(QueuedSeed{std::move(s), initial});
    };

    // Where a callee's bytes lie: through its own code copy when that is not
    // the caller's, else at the caller's offset.
    const CodeCopy* caller_copy = nullptr;
    for (const CodeCopy& c : code_copies_) {
      // Comparing the distance with the size avoids computing dest + size, which could wrap at the
      // top of the address space.
      if (c.dest <= fn.entry && fn.entry - c.dest < c.size) {
        caller_copy = &c;
        break;
      }
    }
    for (uint32_t target : fn.callees) {
      FunctionSeed s;
      s.address = target;
      s.mode = fn_mode;
      s.tentative = item.seed.tentative;
      const CodeCopy* callee_copy = nullptr;
      for (const CodeCopy& c : code_copies_) {
        if (c.dest <= target && target - c.dest < c.size) {
          callee_copy = &c;
          break;
        }
      }
      if (callee_copy && callee_copy != caller_copy) {
        // For a copy from 0x08010000 to 0x03000000, the target 0x03000120 is read at 0x08010120.
        s.image_address = target - callee_copy->dest + callee_copy->source;
      } else if (fn.image_address != fn.entry) {
        // Computed in signed 64 bits so that a target far from the caller gives a value outside
        // the 32-bit range, which the next test rejects, instead of wrapping to a plausible
        // address.
        const int64_t at = static_cast<int64_t>(fn.image_address) +
                           (static_cast<int64_t>(target) - static_cast<int64_t>(fn.entry));
        if (at >= 0 && at <= 0xFFFFFFFFll && in_image(static_cast<uint32_t>(at)))
          s.image_address = static_cast<uint32_t>(at);
      }
      take(std::move(s));
    }
    for (FunctionSeed& s : trace_seeds_) take(std::move(s));
    // These lists belong to the finder and are refilled by each trace. Left uncleared, their seeds
    // would be attributed to the next function.
    trace_seeds_.clear();
    for (FunctionSeed& s : tentative_trace_seeds_) take(std::move(s));
    tentative_trace_seeds_.clear();
    harvest_relative_callbacks();
    for (FunctionSeed& s : callback_seeds_) take(std::move(s));
    callback_seeds_.clear();

    // The new items carry the initial flag and will each lower the count when popped. This must
    // come before push_in_order(), which empties `collected`.
    if (initial) remaining_initial += collected.size();
    push_in_order(collected);
    if (!all_seed_keys.count(fn_key)) origin[fn_key] |= kOriginDiscovered;
  }

  // --- Post-pass.
  if (!exclusions_.empty()) {
    // Exclusion goes by entry address alone, in either mode. The functions were traced normally,
    // so their callees remain, but removing them here keeps them from clamping or hosting others.
    const size_t before = functions_.size();
    functions_.erase(std::remove_if(functions_.begin(), functions_.end(),
                                    [&](const Function& f) { return exclusions_.count(f.entry) != 0; }),
                     functions_.end());
    counters_.excluded = before - functions_.size();
  }
  // Ascending entries are a precondition for the backward clamping sweep and for the binary search
  // over hosts.
  std::sort(functions_.begin(), functions_.end(), [](const Function& a, const Function& b) {
    return a.entry != b.entry ? a.entry < b.entry : a.mode < b.mode;
  });
  auto is_inner = [&](const Function& f) {
    return inner_entry_keys_.count(function_key(f.entry, f.mode)) != 0;
  };

  // End clamping: a function ends at the next function of its group at the
  // latest. One sweep from the back keeps, per group, the next entry seen.
  {
    std::unordered_map<GroupKey, uint32_t, GroupKeyHash> next_entry;
    for (size_t i = functions_.size(); i-- > 0;) {
      Function& f = functions_[i];
      if (is_inner(f)) continue;
      const GroupKey g = group_of(f);
      auto it = next_entry.find(g);
      if (it != next_entry.end()) {
        // With entries 0x100 and 0x140, an end of 0x180 for the first becomes 0x140. The strict
        // comparison keeps equal entries from producing an empty function.
        if (f.entry < it->second) f.end = std::min(f.end, it->second);
        it->second = f.entry;
      } else {
        next_entry.emplace(g, f.entry);
      }
    }
  }

  // Folding of inner entries. After clamping, the ranges of a group's
  // non-inner functions do not overlap and each ends at or before the next
  // one's entry, and folding keeps it so. The only function that can hold an
  // inner entry, or call it with room to grow, is therefore the group's last
  // non-inner function below it.
  if (!inner_entry_keys_.empty()) {
    // Holds indices into functions_, so nothing may be erased from that vector until the folding
    // loop is done. Folded functions are just marked `absorbed` until then.
    std::unordered_map<GroupKey, std::vector<size_t>, GroupKeyHash> hosts;  // ascending entries
    for (size_t i = 0; i < functions_.size(); ++i) {
      if (!is_inner(functions_[i])) hosts[group_of(functions_[i])].push_back(i);
    }
    for (size_t i = 0; i < functions_.size(); ++i) {
      Function& f = functions_[i];
      if (!is_inner(f)) continue;
      auto group = hosts.find(group_of(f));
      if (group == hosts.end()) continue;
      const std::vector<size_t>& list = group->second;
      auto above = std::lower_bound(list.begin(), list.end(), f.entry, [&](size_t idx, uint32_t entry) {
        return functions_[idx].entry < entry;
      });
      if (above == list.begin()) continue;
      Function& h = functions_[*(above - 1)];
      bool hosted = false;
      if (h.entry < f.entry && f.entry < h.end) {
        hosted = true;
      } else if (std::find(h.callees.begin(), h.callees.end(), f.entry) != h.callees.end()) {
        const uint64_t next = above != list.end() ? functions_[*above].entry : 0xFFFFFFFFull;
        // Counts at least one instruction for the inner entry, even when its own end was never
        // advanced.
        const uint64_t own_end =
            std::max<uint64_t>(static_cast<uint64_t>(f.entry) + instruction_size(f.mode), f.end);
        if (f.entry < next && next >= own_end) {
          hosted = true;
          // Example: a host covering 0x100 to 0x120 calls an inner entry at 0x128 that ends at
          // 0x130, and the next function starts at 0x140. The host's end moves to 0x130 and 0x128
          // becomes a resume point.
          h.end = static_cast<uint32_t>(std::max<uint64_t>(h.end, own_end));
        }
      }
      if (hosted) {
        h.resume_points.push_back(f.entry);
        f.absorbed = true;
      }
    }
    for (Function& f : functions_) std::sort(f.resume_points.begin(), f.resume_points.end());
    functions_.erase(
        std::remove_if(functions_.begin(), functions_.end(), [](const Function& f) { return f.absorbed; }),
        functions_.end());
  }

  if (resume_every_instruction) {
    for (Function& f : functions_) {
      const uint32_t k = instruction_size(f.mode);
      // Starts one instruction after the entry, as the entry itself needs no resume point. The
      // 64-bit counter keeps the loop finite when the end lies near 0xFFFFFFFF.
      for (uint64_t a = static_cast<uint64_t>(f.entry) + k; a < f.end; a += k)
        f.resume_points.push_back(static_cast<uint32_t>(a));
      for (const FunctionBlock& b : f.blocks) {
        for (uint64_t a = b.start; a < b.end; a += k) f.resume_points.push_back(static_cast<uint32_t>(a));
      }
      std::sort(f.resume_points.begin(), f.resume_points.end());
      f.resume_points.erase(std::unique(f.resume_points.begin(), f.resume_points.end()),
                            f.resume_points.end());
    }
  }

  counters_.resume_points = 0;
  counters_.functions_with_resume_points = 0;
  for (Function& f : functions_) {
    // Sorted as a copy, so the function keeps its blocks in the order they were traced.
    std::vector<FunctionBlock> blocks = f.blocks;
    std::sort(blocks.begin(), blocks.end(),
              [](const FunctionBlock& a, const FunctionBlock& b) { return a.start < b.start; });
    // Running maximum of the block ends, so one binary search answers
    // "inside any block" even when blocks overlap.
    std::vector<uint32_t> reach(blocks.size());
    uint32_t furthest = 0;
    // For blocks 0x10 to 0x40 and 0x20 to 0x28, the reach values are 0x40 and 0x40. Address 0x30
    // lands after the second block in the search and is still found inside the first.
    for (size_t i = 0; i < blocks.size(); ++i) reach[i] = furthest = std::max(furthest, blocks[i].end);
    auto in_block = [&](uint32_t a) {
      auto it = std::upper_bound(blocks.begin(), blocks.end(), a,
                                 [](uint32_t v, const FunctionBlock& b) { return v < b.start; });
      if (it == blocks.begin()) return false;
      return a < reach[static_cast<size_t>(it - blocks.begin()) - 1];
    };
    // Drops points that clamping has cut off from the function. Blocks are not clamped, so points
    // inside them survive.
    auto outside = [&](uint32_t a) { return !((a >= f.entry && a < f.end) || in_block(a)); };
    f.resume_points.erase(std::remove_if(f.resume_points.begin(), f.resume_points.end(), outside),
                          f.resume_points.end());
    // With a resume point on every instruction the list is already sorted and unique, and
    // remove_if() keeps the order.
    if (!resume_every_instruction) {
      std::sort(f.resume_points.begin(), f.resume_points.end());
      f.resume_points.erase(std::unique(f.resume_points.begin(), f.resume_points.end()),
                            f.resume_points.end());
    }
    counters_.resume_points += f.resume_points.size();
    if (!f.resume_points.empty()) ++counters_.functions_with_resume_points;
  }

  counters_.functions = functions_.size();
  counters_.arm_functions = 0;
  counters_.thumb_functions = 0;
  counters_.discovered_only = 0;
  counters_.seeded_and_discovered = 0;
  counters_.seeded_only = 0;
  for (const Function& f : functions_) {
    const uint64_t key = function_key(f.entry, f.mode);
    ++(f.mode == CpuMode::Thumb ? counters_.thumb_functions : counters_.arm_functions);
    auto it = origin.find(key);
    // A key without an origin entry yields 0 and is counted in none of the three origin groups.
    const uint8_t o = it != origin.end() ? it->second : 0;
    if (o == kOriginDiscovered)
      ++counters_.discovered_only;
    else if (o == (kOriginSeeded | kOriginDiscovered))
      ++counters_.seeded_and_discovered;
    else if (o == kOriginSeeded)
      ++counters_.seeded_only;
  }
}

}  // namespace korvane
