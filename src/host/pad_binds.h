// The gamepad-binding store: which controller button or stick direction
// drives each action of a console pad, as a default profile for every
// controller plus one map per known controller (by GUID) with its display name
// and stick deadzone.
//
// The store lives in a small INI file ("input.ini" unless the caller names
// another) that it reads, repairs and rewrites while keeping every section it
// does not own. Every function takes the pad description and the file path
// first and loads the store when needed; there is no explicit save, because
// every change rewrites the file at once.
//
// The stores are process-wide and have no lock: call from the main thread.
#pragma once

// At most this many pad descriptions (specs) per process; a spec's address
// identifies its store for the life of the process.
#define VMU_PAD_MAX_STORES 4

#ifdef __cplusplus
extern "C" {
#endif

// The description of one kind of console pad. The store keeps only the
// pointer, so the record and its tables must outlive every call.
typedef struct VmuPadSpec {
  // The actions' names, lower case; they are the keys in the file.
  const char* const* action_names;
  // Each action's default binding (an SDL controller button or axis name);
  // null or empty for none. Every direction action must have one.
  const char* const* default_bindings;
  // Number of actions; only the first 24 are used, a negative count means none.
  int action_count;
  // Number of direction actions, starting at `cardinal_first`.
  int cardinal_count;
  // Deadzone of a new controller map, and the answer for controllers without one.
  int default_deadzone;
  // Width of the key column in the file; 0 or less means
  // max(11, length of the longest action name).
  int key_width;
  // Written at the top of a file that keeps nothing else; null for none.
  const char* header;
  // Null-terminated list of line beginnings: a file none of whose lines
  // begins with one of them is rewritten on load. Null for no such test.
  const char* const* marker_keys;
  // Index of the first direction action.
  int cardinal_first;
} VmuPadSpec;

// Attaches the spec to its store and (re)loads the file.
void vmu_pad_binds_init(const VmuPadSpec* spec, const char* ini_path);

// The binding text of an action for a controller: its map's binding, else the
// default profile's, else the spec's default, else "(unbound)"; cut to
// out_size - 1 characters. Writes nothing when out is null or out_size <= 0.
void vmu_pad_binds_label(const VmuPadSpec* spec, const char* ini_path, const char* guid, int action,
                         char* out, int out_size);

// The controller map's deadzone (0..100), or the spec's default deadzone when
// there is no store, no GUID or no map; 0 for a null spec.
int vmu_pad_binds_deadzone(const VmuPadSpec* spec, const char* ini_path, const char* guid);

// The functions below change the store and rewrite the file. They return 1
// when the change was made in the store (even if the file could not be
// written, which is reported on standard error), 0 when nothing could be done
// (no spec, no store, no GUID, an argument out of range, or all controller
// maps taken by other controllers).

// Finds or creates the controller's map; takes the name when it is non-empty
// and not "Gamepad" (for a custom-named map only while it has none), and the
// deadzone (at most 100) when it is 0 or more.
int vmu_pad_binds_remember(const VmuPadSpec* spec, const char* ini_path, const char* guid, const char* name,
                           int deadzone);
// Finds or creates the map; takes a non-empty name, the custom-name flag
// (custom != 0) and the deadzone (at most 100; negative means the spec's).
int vmu_pad_binds_save_profile(const VmuPadSpec* spec, const char* ini_path, const char* guid,
                               const char* name, int custom, int deadzone);
// Finds or creates the map and gives it a custom name; both texts non-empty.
int vmu_pad_binds_rename(const VmuPadSpec* spec, const char* ini_path, const char* guid, const char* name);
// Frees the controller's map; 0 when it has none.
int vmu_pad_binds_delete(const VmuPadSpec* spec, const char* ini_path, const char* guid);
// Binds one action of the controller's map: type 1 the button `index`, type 2
// the axis `index` in the direction of sign's sign ("+" or "-"), any other
// type leaves the action unbound.
int vmu_pad_binds_set(const VmuPadSpec* spec, const char* ini_path, const char* guid, int action, int type,
                      int index, int sign);
// Sets every binding of the controller's map back to the spec's defaults;
// name, custom flag and deadzone stay.
int vmu_pad_binds_reset(const VmuPadSpec* spec, const char* ini_path, const char* guid);

// Number of controller maps in use.
int vmu_pad_binds_known_count(const VmuPadSpec* spec, const char* ini_path);
// 1 when the index-th map in use (slot order) exists, with its GUID and
// display name copied out and cut to the sizes; else 0.
int vmu_pad_binds_known_at(const VmuPadSpec* spec, const char* ini_path, int index, char* guid_out,
                           int guid_size, char* name_out, int name_size);
// The controller's stored name, or the empty string when it has none or no
// map. Returns 1 when the controller has a map.
int vmu_pad_binds_name(const VmuPadSpec* spec, const char* ini_path, const char* guid, char* out,
                       int out_size);
// 1 when the controller's map has a name the user chose.
int vmu_pad_binds_name_is_custom(const VmuPadSpec* spec, const char* ini_path, const char* guid);

// The directory of base_path (through its last '/' or '\\') followed by
// file_name; file_name alone when base_path is null or has no separator;
// empty when file_name is null or empty. Always cut to out_size - 1.
void vmu_pad_binds_sibling_path(const char* base_path, const char* file_name, char* out, int out_size);

// The GBA pad as the host binds it: 20 actions, the four directions first
// (up, down, left, right), then a, b, l, r, start, select, and an "_alt"
// action without a default for each of the ten. Default deadzone 20.
extern const char* const kVmuGbaPadKeys[20];
extern const char* const kVmuGbaPadDefaults[20];
extern const VmuPadSpec kVmuGbaPadSpec;

#ifdef __cplusplus
}
#endif
