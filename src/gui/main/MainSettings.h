// The main window's names in the settings file and its fixed texts.
#pragma once

#include <QString>

namespace framestack::gui {

inline const QString kResultsFolderKey = QStringLiteral("ResultsFolder");
inline const QString kNormalisedFolderKey = QStringLiteral("NormalisedFolder");
inline const QString kResultsFolderDefault = QStringLiteral("results");
inline const QString kNormalisedFolderDefault = QStringLiteral("normalised");
inline const QString kFileFilterKey = QStringLiteral("FileFilter");
inline const QString kRecentFoldersKey = QStringLiteral("RecentFolders");
// How many folders the path field's list remembers.
inline constexpr int kRecentFolders = 10;
inline const QString kParentEntry = QStringLiteral("..");

}  // namespace framestack::gui
