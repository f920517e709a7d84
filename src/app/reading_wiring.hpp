#pragma once
// Connects the reading room to the rooms it asks and that announce through it.
namespace qvx::app {

void WireReading();

}  // namespace qvx::app
