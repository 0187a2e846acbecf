#include "modules/all.h"

namespace kestrel::modules {

std::vector<std::unique_ptr<Module>> List() {
  std::vector<std::unique_ptr<Module>> list;
  list.push_back(NewBackup());
  list.push_back(NewIL());
  list.push_back(NewPackages());
  list.push_back(NewSharedStorage());
  list.push_back(NewGetProp());
  list.push_back(NewDumpsys());
  list.push_back(NewProcesses());
  list.push_back(NewServices());
  list.push_back(NewBugreport());
  list.push_back(NewFiles());
  list.push_back(NewSettings());
  list.push_back(NewProviders());
  list.push_back(NewAppActivity());
  list.push_back(NewSELinux());
  list.push_back(NewEnvironment());
  list.push_back(NewRootBinaries());
  list.push_back(NewMounts());
  list.push_back(NewLogcat());
  list.push_back(NewLogs());
  list.push_back(NewTemp());
  return list;
}

}  // namespace kestrel::modules
