// Connects the recovery mode page to the pages that follow it. Kept apart so that tests of
// the early pages can run without the later ones.
#pragma once

namespace velmora {

// Standard and Deep lead to the scan results page; Advanced to the advance options page,
// which leads there in turn; "RAW" on the partition list leads to the raw recovery page.
void installWizardRoutes();

} // namespace velmora
