// Constructors of every module, one record each.
#pragma once

#include <memory>

#include "modules/module.h"

namespace kestrel::modules {

std::unique_ptr<Module> NewGetProp();
std::unique_ptr<Module> NewDumpsys();
std::unique_ptr<Module> NewProcesses();
std::unique_ptr<Module> NewServices();
std::unique_ptr<Module> NewFiles();
std::unique_ptr<Module> NewSettings();
std::unique_ptr<Module> NewProviders();
std::unique_ptr<Module> NewAppActivity();
std::unique_ptr<Module> NewSELinux();
std::unique_ptr<Module> NewEnvironment();
std::unique_ptr<Module> NewRootBinaries();
std::unique_ptr<Module> NewMounts();
std::unique_ptr<Module> NewLogcat();
std::unique_ptr<Module> NewBackup();
std::unique_ptr<Module> NewPackages();
std::unique_ptr<Module> NewSharedStorage();
std::unique_ptr<Module> NewBugreport();
std::unique_ptr<Module> NewLogs();
std::unique_ptr<Module> NewTemp();
std::unique_ptr<Module> NewIL();

}  // namespace kestrel::modules
