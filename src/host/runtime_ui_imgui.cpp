// The ImGui renderer of the settings menu. It keeps nothing between frames:
// every frame reads the model and the theme afresh. The only changes it makes
// to the model are selection by hover and click, section and folder changes,
// value changes through veltra_runtime_ui_adjust_current, text commits and the
// end of text entry, the status countdown, and closing by "Resume".
#include "host/runtime_ui_imgui.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "host/imgui_compat.h"
#include "host/launcher_theme.h"
#include "host/veltra_runtime_ui_internal.h"

namespace {

constexpr char kWindowName[] = "##veltra-runtime-ui";
constexpr char kToastName[] = "##veltra-runtime-ui-toast";

ImVec4 color(const LauncherTheme& t, int index, float alpha_scale = 1.0f) {
  const float* c = t.colors[index];
  return ImVec4(c[0], c[1], c[2], c[3] * alpha_scale);
}

// Sizes of one frame, from the theme, the display and the layout flag.
struct Layout {
  bool touch = false;
  float spacing = 0, row_padding = 0, window_padding = 0, control_rounding = 0, window_rounding = 0,
        row_height = 0;
  float content_scale = 1;  // E: scales the sizes ImGui itself picks
  ImVec2 window;
  float two_pane_width = 0;
  float section_width = 0;
  float scrollbar = 0, grab_min = 0;
  float font_scale = 1;
};

Layout make_layout(const LauncherTheme& theme, float w, float h, bool touch) {
  const ImGuiIO& io = ImGui::GetIO();
  const ImGuiStyle& style = ImGui::GetStyle();
  const float* m = theme.metrics;
  const float shorter = std::min(w, h);
  Layout l;
  l.touch = touch;
  float scale;
  if (!touch) {
    scale = std::clamp(shorter / 720.0f, 1.0f, 3.0f);
    l.content_scale = scale;
  } else {
    scale = std::clamp(0.085f * shorter, 92.0f, 124.0f) / m[LAUNCHER_THEME_ROW_HEIGHT];
    l.content_scale = 1;
  }
  l.spacing = m[LAUNCHER_THEME_SPACING] * scale;
  l.row_padding = m[LAUNCHER_THEME_ROW_PADDING] * scale;
  l.window_padding = m[LAUNCHER_THEME_WINDOW_PADDING] * scale;
  l.control_rounding = m[LAUNCHER_THEME_CONTROL_ROUNDING] * scale;
  l.window_rounding = m[LAUNCHER_THEME_WINDOW_ROUNDING] * scale;
  l.row_height = m[LAUNCHER_THEME_ROW_HEIGHT] * scale;
  if (!touch) {
    l.window = ImVec2(std::min(w - 48 * scale, 780 * scale), std::min(h - 48 * scale, 680 * scale));
    l.two_pane_width = 640 * scale;
    l.section_width = 190 * scale;
    l.scrollbar = style.ScrollbarSize * scale;
    l.grab_min = style.GrabMinSize * scale;
    float global = io.FontGlobalScale;
    l.font_scale = std::max(global > 0 ? scale / global : scale, 1.0f);
  } else {
    float margin = 0.025f * shorter > 20 ? 0.05f * shorter : 40;
    l.window = ImVec2(w - margin, h - margin);
    l.two_pane_width = 900;
    l.section_width = std::clamp(0.2f * l.window.x, 280.0f, 520.0f);
    l.scrollbar = l.grab_min = std::max(1.5f * l.window_padding, 30.0f);
    const ImFont* font = ImGui::GetFont();
    float base = io.FontGlobalScale * (font ? font->FontSize * font->Scale : 0);
    float want = std::clamp(0.036f * shorter, 34.0f, 48.0f);
    l.font_scale = base > 0 ? std::clamp(want / base, 1.0f, 4.0f) : 1.0f;
  }
  return l;
}

// The value column of an item row, up to 127 characters.
void value_text(VeltraRuntimeUi* ui, const VeltraRuntimeUiItem* item, char* out, size_t size) {
  out[0] = '\0';
  if (item->kind == VELTRA_RUNTIME_UI_ACTION) {
    std::snprintf(out, size, "OPEN");
    return;
  }
  if (item->kind == VELTRA_RUNTIME_UI_TEXT) {
    veltra_runtime_ui_current_text(ui, item, out, size);
    if (out[0] == '\0') std::snprintf(out, size, "(not set)");
    return;
  }
  int value = 0;
  if (!veltra_runtime_ui_current_value(ui, item, &value)) {
    std::snprintf(out, size, "Unavailable");
    return;
  }
  if (item->kind == VELTRA_RUNTIME_UI_TOGGLE) {
    std::snprintf(out, size, "%s", value ? "On" : "Off");
    return;
  }
  if (item->kind == VELTRA_RUNTIME_UI_CHOICE && item->choice_labels != nullptr) {
    size_t index = item->choice_count;
    if (item->choice_values != nullptr) {
      for (size_t i = 0; i < item->choice_count; ++i) {
        if (item->choice_values[i] == value) {
          index = i;
          break;
        }
      }
    } else {
      long long i = static_cast<long long>(value) - item->min;
      if (i >= 0 && static_cast<unsigned long long>(i) < item->choice_count) index = static_cast<size_t>(i);
    }
    const char* label = index < item->choice_count ? item->choice_labels[index] : nullptr;
    std::snprintf(out, size, "%s", label ? label : "Unavailable");
    return;
  }
  if (item->key != nullptr && std::strcmp(item->key, "input.gyro_sensitivity") == 0) {
    std::snprintf(out, size, "%.2fx", value / 100.0);
    return;
  }
  std::snprintf(out, size, "%d", value);
}

// Makes a section current without changing whether navigation is inside a
// section: its items show while the focus stays where it was.
void make_section_current(VeltraRuntimeUi* ui, size_t index) {
  int in_section = ui->in_section;
  veltra_runtime_ui_enter_section(ui, index);
  ui->in_section = in_section;
}

// Who moves the selection this frame. The keys hold it from the opening of
// the menu and from every navigation input until the pointer moves, scrolls
// or clicks; only then does hovering select again, so a pointer resting over
// the window never undoes a key.
struct Pointer {
  bool hover_selects = true;
};

Pointer read_pointer(VeltraRuntimeUi* ui) {
  const ImGuiIO& io = ImGui::GetIO();
  bool active = io.MouseWheel != 0 || io.MouseWheelH != 0 || ImGui::IsMouseClicked(ImGuiMouseButton_Left);
  if (ImGui::IsMousePosValid()) {
    const ImVec2 p = io.MousePos;
    if (ui->pointer_seen && (p.x != ui->pointer_x || p.y != ui->pointer_y)) active = true;
    ui->pointer_seen = 1;
    ui->pointer_x = p.x;
    ui->pointer_y = p.y;
  } else {
    ui->pointer_seen = 0;
  }
  if (active) ui->keys_hold_selection = 0;
  Pointer pointer;
  pointer.hover_selects = ui->keys_hold_selection == 0;
  return pointer;
}

// While the keys hold the selection, a hovered row shows no hover colour of
// its own: the highlight stays on the selected row. Pops what it pushed.
class HoverLook {
 public:
  HoverLook(const Pointer& pointer, bool selected) {
    if (pointer.hover_selects) return;
    ImGui::PushStyleColor(ImGuiCol_HeaderHovered,
                          selected ? ImGui::GetStyleColorVec4(ImGuiCol_Header) : ImVec4(0, 0, 0, 0));
    pushed_ = true;
  }
  ~HoverLook() {
    if (pushed_) ImGui::PopStyleColor();
  }
  HoverLook(const HoverLook&) = delete;
  HoverLook& operator=(const HoverLook&) = delete;

 private:
  bool pushed_ = false;
};

// Keeps the selected row, from screen y top to bottom, inside the current
// child window while the keys hold the selection; the scroll takes effect on
// the next frame.
void keep_in_view(const VeltraRuntimeUi* ui, size_t row, float top, float bottom) {
  if (!ui->keys_hold_selection) return;
  const float origin = ImGui::GetWindowPos().y;
  const float scroll = ImGui::GetScrollY();
  const float pad = ImGui::GetStyle().WindowPadding.y;
  const float height = ImGui::GetWindowHeight();
  const float local_top = top - origin + scroll;
  const float local_bottom = bottom - origin + scroll;
  if (row == 0 || local_top - pad < scroll) {
    // The first row brings the page title back with it.
    const float want = row == 0 ? 0.0f : local_top - pad;
    if (want < scroll) ImGui::SetScrollY(want);
  } else if (local_bottom + pad > scroll + height) {
    ImGui::SetScrollY(local_bottom + pad - height);
  }
}

void draw_sections(VeltraRuntimeUi* ui, const Layout& l, const Pointer& pointer, bool two_panes) {
  for (size_t i = 0; i < ui->section_count; ++i) {
    ImGui::PushID(static_cast<int>(i));
    bool current = i == ui->section;
    const float top = ImGui::GetCursorScreenPos().y;
    bool clicked;
    {
      HoverLook look(pointer, current);
      clicked = ImGui::Selectable(ui->section_names[i], current, 0, ImVec2(0, l.row_height));
    }
    bool hovered = pointer.hover_selects && ImGui::IsItemHovered();
    if (current && !ui->in_section) keep_in_view(ui, i, top, top + l.row_height);
    if (two_panes) {
      if ((clicked || hovered) && !current) make_section_current(ui, i);
    } else if (clicked) {
      veltra_runtime_ui_enter_section(ui, i);
    } else if (hovered && !current) {
      make_section_current(ui, i);
    }
    ImGui::PopID();
  }
}

void select_row(VeltraRuntimeUi* ui, size_t row) {
  ui->row = row;
  ui->in_section = 1;
}

struct Colors {
  ImU32 text, disabled, disabled_label, accent;
};

// One item row: an invisible selectable over the whole row, the label, the
// value or the edit field, the help text and, for enabled ranges, the "-"
// and "+" buttons.
void draw_item_row(VeltraRuntimeUi* ui, const Layout& l, const Pointer& pointer, const Colors& col, size_t r,
                   const VeltraRuntimeUiItem* item) {
  const bool enabled = veltra_runtime_ui_item_enabled(ui, item) != 0;
  const bool selected = ui->in_section && ui->row == r;
  const bool is_range = item->kind == VELTRA_RUNTIME_UI_RANGE;
  const bool is_text = item->kind == VELTRA_RUNTIME_UI_TEXT;
  const float e = l.content_scale;
  const float line = ImGui::GetTextLineHeight();
  const float frame = ImGui::GetFrameHeight();
  ImFont* font = ImGui::GetFont();
  const float font_size = ImGui::GetFontSize();

  char value[128];
  value_text(ui, item, value, sizeof value);

  float button_w, button_gap, button_h;
  if (!l.touch) {
    button_w = 38 * e;
    button_gap = 6 * e;
    button_h = frame;
  } else {
    button_w = std::max(0.9f * l.row_height, 76.0f);
    button_gap = 12;
    button_h = std::max(0.72f * l.row_height, frame);
  }

  const ImVec2 top_left = ImGui::GetCursorScreenPos();
  const float row_width = ImGui::GetContentRegionAvail().x;
  const float right = top_left.x + row_width;
  // The help text of an enabled range stops short of its "-" and "+"
  // buttons, which sit in the middle of the row's height.
  float help_width = row_width - 2 * l.row_padding;
  if (is_range && enabled) help_width = row_width - l.row_padding - 2 * l.spacing - 2 * button_w - button_gap;
  const float wrap = std::max(help_width, 1.0f);
  const bool has_help = item->help != nullptr && item->help[0] != '\0';
  float height = l.row_height;
  if (has_help) {
    float help_h = ImGui::CalcTextSize(item->help, nullptr, false, wrap).y;
    height += l.spacing + std::max(help_h - line, 0.0f);
  }

  ImGui::BeginDisabled(!enabled);
  ImGuiSelectableFlags flags = (is_range || is_text) ? korvane::imgui_compat::kSelectableAllowOverlap : 0;
  bool clicked;
  {
    HoverLook look(pointer, selected);
    clicked = ImGui::Selectable("##setting", selected, flags, ImVec2(0, height));
  }
  if (is_range || is_text) korvane::imgui_compat::allow_overlap_of_last_item();
  bool hovered = pointer.hover_selects && ImGui::IsItemHovered();
  const ImVec2 after_row = ImGui::GetCursorScreenPos();
  if (selected) keep_in_view(ui, r, top_left.y, top_left.y + height);
  if (clicked) {
    select_row(ui, r);
    if (!is_range) veltra_runtime_ui_adjust_current(ui, 1, 1, 0);
  } else if (hovered) {
    select_row(ui, r);
  }

  ImDrawList* draw = ImGui::GetWindowDrawList();
  const char* label = item->label ? item->label : "";
  draw->AddText(font, font_size, ImVec2(top_left.x + l.row_padding, top_left.y + l.spacing),
                enabled ? col.text : col.disabled_label, label);

  const bool editing = ui->text_entry && is_text && ui->in_section && ui->row == r;
  if (editing) {
    float field_w = l.touch ? std::clamp(0.42f * row_width, 240.0f, 520.0f) : 200 * e;
    float field_h = l.touch ? std::max(0.72f * l.row_height, frame) : frame;
    ImGui::SetCursorScreenPos(ImVec2(right - l.row_padding - field_w, top_left.y + (height - field_h) / 2));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                        ImVec2(ImGui::GetStyle().FramePadding.x, std::max((field_h - line) / 2, 0.0f)));
    ImGui::SetNextItemWidth(field_w);
    if (!ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
    bool entered = ImGui::InputText("##edit", ui->edit, sizeof ui->edit,
                                    ImGuiInputTextFlags_AutoSelectAll | ImGuiInputTextFlags_EnterReturnsTrue);
    bool field_active = ImGui::IsItemActive();
    ImGui::PopStyleVar();
    if (entered) {
      veltra_runtime_ui_commit_text(ui, item, ui->edit);
      ui->text_entry = 0;
    } else if (korvane::imgui_compat::key_pressed(ImGuiKey_Escape, true)) {
      ui->text_entry = 0;
    } else if (!field_active && ImGui::IsAnyItemActive()) {
      ui->text_entry = 0;
    }
  } else {
    float value_right = right - l.row_padding;
    if (is_range) value_right -= 2 * button_w + button_gap + l.spacing;
    float value_w = ImGui::CalcTextSize(value).x;
    draw->AddText(font, font_size, ImVec2(value_right - value_w, top_left.y + l.spacing),
                  selected && enabled ? col.accent : col.disabled, value);
  }
  if (has_help) {
    draw->AddText(font, font_size, ImVec2(top_left.x + l.row_padding, top_left.y + l.spacing + line + 2 * e),
                  col.disabled, item->help, nullptr, wrap);
  }

  if (is_range && enabled) {
    float y = top_left.y + (height - button_h) / 2;
    float plus_x = right - l.spacing - button_w;
    float minus_x = plus_x - button_gap - button_w;
    ImGui::SetCursorScreenPos(ImVec2(minus_x, y));
    if (ImGui::Button("-", ImVec2(button_w, button_h))) {
      select_row(ui, r);
      veltra_runtime_ui_adjust_current(ui, -1, 1, 0);
    }
    ImGui::SetCursorScreenPos(ImVec2(plus_x, y));
    if (ImGui::Button("+", ImVec2(button_w, button_h))) {
      select_row(ui, r);
      veltra_runtime_ui_adjust_current(ui, 1, 1, 0);
    }
  }
  ImGui::EndDisabled();
  ImGui::SetCursorScreenPos(after_row);
}

void draw_rows(VeltraRuntimeUi* ui, const Layout& l, const Pointer& pointer, const Colors& col) {
  size_t count = veltra_runtime_ui_page_entry_count(ui);
  for (size_t r = 0; r < count; ++r) {
    char name[VELTRA_RUNTIME_UI_FOLDER_CHARS + 1];
    const VeltraRuntimeUiItem* item = veltra_runtime_ui_page_entry(ui, r, name, sizeof name);
    ImGui::PushID(static_cast<int>(r));
    if (item == nullptr) {
      char text[sizeof name + 4];
      std::snprintf(text, sizeof text, "%s  >", name);
      bool selected = ui->in_section && ui->row == r;
      const float top = ImGui::GetCursorScreenPos().y;
      bool clicked;
      {
        HoverLook look(pointer, selected);
        clicked = ImGui::Selectable(text, selected, 0, ImVec2(0, l.row_height));
      }
      bool hovered = pointer.hover_selects && ImGui::IsItemHovered();
      if (selected) keep_in_view(ui, r, top, top + l.row_height);
      if (clicked) {
        select_row(ui, r);
        if (veltra_runtime_ui_enter_folder(ui, r)) {
          // The page changed under the loop; the new one is drawn next frame.
          ImGui::PopID();
          return;
        }
      } else if (hovered) {
        select_row(ui, r);
      }
    } else {
      draw_item_row(ui, l, pointer, col, r, item);
    }
    ImGui::PopID();
  }
}

void count_down_status(VeltraRuntimeUi* ui) {
  float d = ImGui::GetIO().DeltaTime * 60.0f;
  if (!(d > 0) || ui->status_frames == 0) return;
  float sum = d + ui->status_carry;
  if (sum >= static_cast<float>(ui->status_frames)) {
    ui->status_frames = 0;
    ui->status_carry = 0;
  } else {
    float whole = std::floor(sum);
    ui->status_frames -= static_cast<uint32_t>(whole);
    ui->status_carry = sum - whole;
  }
}

void draw_toast(VeltraRuntimeUi* ui, const LauncherTheme& theme, const Layout* l) {
  const ImGuiIO& io = ImGui::GetIO();
  if (io.DisplaySize.x <= 0 || io.DisplaySize.y <= 0) return;
  const float* m = theme.metrics;
  float window_padding = l ? l->window_padding : m[LAUNCHER_THEME_WINDOW_PADDING];
  float row_padding = l ? l->row_padding : m[LAUNCHER_THEME_ROW_PADDING];
  float rounding = l ? l->window_rounding : m[LAUNCHER_THEME_WINDOW_ROUNDING];
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x / 2, window_padding), ImGuiCond_Always, ImVec2(0.5f, 0));
  ImGui::SetNextWindowBgAlpha(0.92f * ui->menu_opacity);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, rounding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(window_padding, row_padding));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, color(theme, LAUNCHER_THEME_PANEL_BG));
  ImGui::PushStyleColor(ImGuiCol_Border, color(theme, LAUNCHER_THEME_ACCENT, 0.85f));
  ImGui::PushStyleColor(ImGuiCol_Text, color(theme, LAUNCHER_THEME_TEXT));
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                 ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                 ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                                 ImGuiWindowFlags_NoMouseInputs | ImGuiWindowFlags_NoFocusOnAppearing |
                                 ImGuiWindowFlags_NoNav | ImGuiWindowFlags_AlwaysAutoResize;
  if (ImGui::Begin(kToastName, nullptr, flags)) {
    if (l) ImGui::SetWindowFontScale(l->font_scale);
    bool title = ui->toast_title[0] != '\0';
    bool body = ui->toast_body[0] != '\0';
    if (title) ImGui::TextColored(color(theme, LAUNCHER_THEME_ACCENT), "%s", ui->toast_title);
    if (title && body) ImGui::Separator();
    if (body) ImGui::TextUnformatted(ui->toast_body);
  }
  ImGui::End();
  ImGui::PopStyleColor(3);
  ImGui::PopStyleVar(3);
}

void draw_menu(VeltraRuntimeUi* ui, const LauncherTheme& theme) {
  const ImGuiIO& io = ImGui::GetIO();
  const float w = io.DisplaySize.x, h = io.DisplaySize.y;
  if (w <= 0 || h <= 0) return;
  int dim = static_cast<int>(255 * ui->backdrop_dim + 0.5f);
  ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), ImVec2(w, h), IM_COL32(0, 0, 0, dim));

  const VeltraRuntimeUiConfig& cfg = ui->config;
  const Layout l = make_layout(theme, w, h, (cfg.style_flags & VELTRA_RUNTIME_UI_STYLE_TOUCH) != 0);
  const ImGuiStyle& style = ImGui::GetStyle();
  const float opacity = ui->menu_opacity;

  ImGui::SetNextWindowPos(ImVec2(w / 2, h / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(l.window, ImGuiCond_Always);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, l.window_rounding);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, l.control_rounding);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, l.control_rounding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(l.window_padding, l.window_padding));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(l.spacing, l.spacing));
  ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, l.scrollbar);
  ImGui::PushStyleVar(ImGuiStyleVar_GrabMinSize, l.grab_min);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                      ImVec2(style.FramePadding.x * l.content_scale, style.FramePadding.y * l.content_scale));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, color(theme, LAUNCHER_THEME_WINDOW_BG, 0.98f * opacity));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, color(theme, LAUNCHER_THEME_PANEL_BG, 0.96f * opacity));
  ImGui::PushStyleColor(ImGuiCol_Border, color(theme, LAUNCHER_THEME_BORDER));
  ImGui::PushStyleColor(ImGuiCol_Text, color(theme, LAUNCHER_THEME_TEXT));
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, color(theme, LAUNCHER_THEME_TEXT_DISABLED));
  ImGui::PushStyleColor(ImGuiCol_Header, color(theme, LAUNCHER_THEME_HEADER));
  ImGui::PushStyleColor(ImGuiCol_HeaderHovered, color(theme, LAUNCHER_THEME_HEADER_HOVERED));
  ImGui::PushStyleColor(ImGuiCol_HeaderActive, color(theme, LAUNCHER_THEME_HEADER_ACTIVE));
  ImGui::PushStyleColor(ImGuiCol_Button, color(theme, LAUNCHER_THEME_BUTTON));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, color(theme, LAUNCHER_THEME_HEADER));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, color(theme, LAUNCHER_THEME_HEADER_ACTIVE));

  // The menu's own input handling drives the selection; ImGui's keyboard
  // navigation is only wanted while a text field is edited.
  const Pointer pointer = read_pointer(ui);
  ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                           ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                           ImGuiWindowFlags_NoSavedSettings;
  if (!ui->text_entry) flags |= ImGuiWindowFlags_NoNavInputs;
  if (ImGui::Begin(kWindowName, nullptr, flags)) {
    ImGui::SetWindowFontScale(l.font_scale);
    const Colors col{ImGui::GetColorU32(color(theme, LAUNCHER_THEME_TEXT)),
                     ImGui::GetColorU32(color(theme, LAUNCHER_THEME_TEXT_DISABLED)),
                     ImGui::GetColorU32(color(theme, LAUNCHER_THEME_TEXT_DISABLED, 0.65f)),
                     ImGui::GetColorU32(color(theme, LAUNCHER_THEME_ACCENT))};
    const ImVec4 accent = color(theme, LAUNCHER_THEME_ACCENT);

    ImGui::TextColored(accent, "%s", cfg.title ? cfg.title : "Settings");
    if (cfg.subtitle != nullptr && cfg.subtitle[0] != '\0') {
      ImGui::SameLine(ImGui::GetWindowWidth() - l.window_padding - ImGui::CalcTextSize(cfg.subtitle).x);
      ImGui::TextDisabled("%s", cfg.subtitle);
    }
    ImGui::Separator();

    // The footer: hint and status on the left, "Resume" on the right. The
    // hint is a few phrases, each a key and what it does; they wrap only
    // between phrases, so no line ends between a key and its action.
    char phrases[3][96];
    int phrase_count = 1;
    if (!l.touch) {
      std::snprintf(phrases[0], sizeof phrases[0], "%s  Select",
                    cfg.accept_label ? cfg.accept_label : "Enter");
      std::snprintf(phrases[1], sizeof phrases[1], "%s  Back", cfg.back_label ? cfg.back_label : "Esc");
      std::snprintf(phrases[2], sizeof phrases[2], "D-pad / Arrows  Navigate");
      phrase_count = 3;
    } else {
      std::snprintf(phrases[0], sizeof phrases[0], "Tap a section or setting");
    }
    const float content_w = ImGui::GetContentRegionAvail().x;
    const float frame = ImGui::GetFrameHeight();
    const float resume_text = ImGui::CalcTextSize("Resume").x;
    float resume_w, resume_h;
    if (!l.touch) {
      resume_w = std::min(0.4f * content_w, 2 * l.window_padding + resume_text);
      resume_h = frame;
    } else {
      resume_w = std::min(0.4f * content_w, std::max(2 * l.window_padding + resume_text, 320.0f));
      resume_h = std::max(0.82f * l.row_height, frame);
    }
    const float footer_w = std::max(content_w - resume_w - l.spacing, 1.0f);
    char hint[3 * 96 + 8];
    {
      const float gap = ImGui::CalcTextSize("    ").x;
      float x = 0;
      size_t used = 0;
      hint[0] = '\0';
      for (int i = 0; i < phrase_count; ++i) {
        const float w = ImGui::CalcTextSize(phrases[i]).x;
        const char* join = "";
        if (i > 0) {
          join = x + gap + w <= footer_w ? "    " : "\n";
          x = join[0] == '\n' ? 0 : x + gap;
        }
        x += w;
        int n = std::snprintf(hint + used, sizeof hint - used, "%s%s", join, phrases[i]);
        if (n > 0) used = std::min(sizeof hint - 1, used + static_cast<size_t>(n));
      }
    }
    const bool status_on = ui->status_frames > 0;
    // One pixel more than the text needs: the child's clip rectangle is
    // rounded to whole pixels, which would cut the descenders of the last
    // line when the text fills the footer exactly.
    float footer_text_h = ImGui::CalcTextSize(hint, nullptr, false, footer_w).y + 1.0f;
    if (status_on) footer_text_h += l.spacing + ImGui::CalcTextSize(ui->status).y;
    const float footer_h = std::max(resume_h, footer_text_h);
    const float content_h =
        std::max(ImGui::GetContentRegionAvail().y - footer_h - l.window_padding - 2, 1.0f);

    char title[256];
    veltra_runtime_ui_page_title(ui, title, sizeof title);
    if (l.window.x >= l.two_pane_width) {
      if (korvane::imgui_compat::begin_child("##sections", ImVec2(l.section_width, content_h), true, 0)) {
        draw_sections(ui, l, pointer, true);
      }
      ImGui::EndChild();
      ImGui::SameLine();
      if (korvane::imgui_compat::begin_child("##items", ImVec2(0, content_h), true, 0)) {
        if (ui->folder_path[0] != '\0') {
          if (ImGui::SmallButton("< Back")) veltra_runtime_ui_leave_folder(ui);
          ImGui::SameLine();
        }
        ImGui::TextColored(accent, "%s", title);
        ImGui::Separator();
        draw_rows(ui, l, pointer, col);
      }
      ImGui::EndChild();
    } else {
      if (korvane::imgui_compat::begin_child("##content", ImVec2(0, content_h), true, 0)) {
        if (ui->in_section) {
          if (ImGui::SmallButton("< Back") && !veltra_runtime_ui_leave_folder(ui)) {
            veltra_runtime_ui_leave_section(ui);
          }
          ImGui::SameLine();
          ImGui::TextUnformatted(title);
          ImGui::Separator();
          draw_rows(ui, l, pointer, col);
        } else {
          draw_sections(ui, l, pointer, false);
        }
      }
      ImGui::EndChild();
    }

    ImGui::Separator();
    if (korvane::imgui_compat::begin_child(
            "##footer", ImVec2(footer_w, footer_h), false,
            ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse)) {
      ImGui::PushStyleColor(ImGuiCol_Text, color(theme, LAUNCHER_THEME_TEXT_DISABLED));
      // A phrase wider than the whole footer still wraps inside itself.
      ImGui::PushTextWrapPos(0.0f);
      ImGui::TextUnformatted(hint);
      ImGui::PopTextWrapPos();
      ImGui::PopStyleColor();
      if (ui->status_frames > 0) ImGui::TextColored(accent, "%s", ui->status);
    }
    ImGui::EndChild();
    count_down_status(ui);
    ImGui::SameLine();
    if (ImGui::Button("Resume", ImVec2(resume_w, resume_h))) veltra_runtime_ui_close(ui);
  }
  ImGui::End();
  ImGui::PopStyleColor(11);
  ImGui::PopStyleVar(8);
  if (veltra_runtime_ui_toast_visible(ui)) draw_toast(ui, theme, &l);
}

}  // namespace

extern "C" void veltra_runtime_ui_render_imgui(VeltraRuntimeUi* ui) {
  if (ui == nullptr || ImGui::GetCurrentContext() == nullptr) return;
  LauncherTheme theme;
  launcher_theme_by_name(&theme, ui->config.theme);
  if (!ui->open) {
    if (veltra_runtime_ui_toast_visible(ui)) draw_toast(ui, theme, nullptr);
    return;
  }
  draw_menu(ui, theme);
}
