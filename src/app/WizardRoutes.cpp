#include "app/WizardRoutes.h"

#include "app/AdvanceOptions.h"
#include "app/ParceModeNtfsDlg.h"
#include "app/VolumeScanDlg.h"

namespace velmora {

void installWizardRoutes() {
    ParceModeNtfsDlg::setScanResultsFactory([](ParceModeNtfsDlg& page) -> WizardPage* {
        return new VolumeScanDlg(page.app(), &page, page.selectedVolume(), page.recoveryMode());
    });
    ParceModeNtfsDlg::setAdvanceOptionsFactory([](ParceModeNtfsDlg& page) -> WizardPage* {
        return new advanceOptions(page.app(), &page, page.selectedVolume(), page.maxFileSystems());
    });
}

} // namespace velmora
