#include "shell/menu.h"

namespace shell {

MenuItem MenuItem::item(std::string id, std::string label, std::string accelerator) {
  MenuItem m;
  m.id = std::move(id);
  m.label = std::move(label);
  m.accelerator = std::move(accelerator);
  return m;
}

MenuItem MenuItem::check(std::string id, std::string label, bool checked) {
  MenuItem m = item(std::move(id), std::move(label));
  m.kind = Kind::Check;
  m.checked = checked;
  return m;
}

MenuItem MenuItem::separator() {
  MenuItem m;
  m.kind = Kind::Separator;
  return m;
}

MenuItem MenuItem::submenu(std::string label, std::vector<MenuItem> items, std::string id) {
  MenuItem m = item(std::move(id), std::move(label));
  m.kind = Kind::Submenu;
  m.items = std::move(items);
  return m;
}

namespace {
template <class Items>
auto find_in(Items& items, const std::string& id) -> decltype(&items.front()) {
  for (auto& item : items) {
    if (!item.id.empty() && item.id == id) return &item;
    if (auto* found = find_in(item.items, id)) return found;
  }
  return nullptr;
}
}  // namespace

const MenuItem* Menu::find(const std::string& id) const { return find_in(items, id); }
MenuItem* Menu::find(const std::string& id) { return find_in(items, id); }

}  // namespace shell
