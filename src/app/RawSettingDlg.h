// The signature settings dialog: describes one file type (extension, start and end
// signatures, size field, sizes, category) and appends it as one record to a settings file of
// the user's choice. An existing file is added to, never emptied.
#pragma once

#include "host/Host.h"

#include <QDialog>
#include <QString>


class QCheckBox;
class QLineEdit;
class QPushButton;

namespace velmora {

class RawSettingDlg : public QDialog {
    Q_OBJECT
public:
    RawSettingDlg(UserDialogs& dialogs, QWidget* parent = nullptr);
    ~RawSettingDlg() override;

    // "...": chooses the settings file (made when new) for the Saves that follow.
    void onChooseFile();
    // "Save": appends the record the fields describe; without an open file it asks for one.
    void onSave();
    // "OK": closes, after asking when typed fields were not saved.
    void onOk();

    bool fileOpen() const { return fileChosen_; }
    QString filePath() const;

private:
    void closeFile();
    void showHelp(QPushButton* button, int id);

    UserDialogs& dialogs_;
    bool fileChosen_ = false;  // a regular file, there and writable when chosen
    bool unsaved_ = false;  // fields typed in since the last Save

    QLineEdit* extension_;
    QLineEdit* startSignature_;
    QLineEdit* endSignature_;
    QLineEdit* offsetToSize_;
    QLineEdit* bytesInSize_;
    QCheckBox* includesHeader_;
    QLineEdit* headerSize_;
    QLineEdit* sizeToSkip_;
    QLineEdit* approxSize_;
    QLineEdit* category_;
    QLineEdit* path_;
};

} // namespace velmora
