/*
 * Registers three factories on the earlier pages; each one builds the page that follows, parented
 * to the calling page, from that page's chosen volume and settings.
 */
#include "app/WizardRoutes.h"

#include "app/AdvanceOptions.h"
#include "app/ParceModeNtfsDlg.h"
#include "app/PopulateDriveDlg.h"
#include "app/RawRecoveryDialog.h"
#include "app/VolumeScanDlg.h"

namespace velmora {

void installWizardRoutes() {
    ParceModeNtfsDlg::setScanResultsFactory([](ParceModeNtfsDlg& page) -> WizardPage* {
        // The calling page is the parent, so it becomes the creator that Back shows again.
        return new VolumeScanDlg(page.app(), &page, page.selectedVolume(), page.recoveryMode());
    });
    ParceModeNtfsDlg::setAdvanceOptionsFactory([](ParceModeNtfsDlg& page) -> WizardPage* {
        return new advanceOptions(page.app(), &page, page.selectedVolume(), page.maxFileSystems());
    });
    PopulateDriveDlg::setRawRecoveryFactory([](PopulateDriveDlg& page) -> WizardPage* {
        return new RawRecoveryDialog(page.app(), &page, *page.currentVolume());
    });
}

} // namespace velmora
