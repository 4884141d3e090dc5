#include "apps/node/internal/adapters/cli/status/placement.h"

#include <mutex>

namespace vumo::adapters::cli::status {
namespace {

struct placement {
  std::mutex mu;
  std::shared_ptr<Containment> containment;
  limitsFunc limitsFor;
};

placement& current() {
  static placement p;
  return p;
}

}  // namespace

void setProcessPlacement(std::shared_ptr<Containment> containment, limitsFunc limitsFor) {
  placement& p = current();
  std::lock_guard lock(p.mu);
  p.containment = std::move(containment);
  p.limitsFor = std::move(limitsFor);
}

void placeProcess(ProcessSpec& spec, const std::string& profile) {
  placement& p = current();
  std::lock_guard lock(p.mu);
  spec.containment = p.containment;
  if (p.containment && p.limitsFor) spec.limits = p.limitsFor(profile);
}

}  // namespace vumo::adapters::cli::status
