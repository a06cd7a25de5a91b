#include "UniverseOwner.h"

#include "UniverseManager.h"

UniverseOwner::~UniverseOwner() {
  if (UniverseManager* manager = UniverseManager::instance()) manager->forgetOwner(this);
}
