/*
 * Unhooks a node from the current manager's connections at destruction.
 */
#include "UniverseGraphNode.h"

#include "UniverseManager.h"

UniverseGraphNode::~UniverseGraphNode() {
  if (UniverseManager* manager = UniverseManager::instance()) manager->forgetNode(this);
}
