/*
 * Keeps a table of frames with their file data, measured figures and choice for the run, and shows
 * it in a dock. SetFrames fills the rows and starts a thread that describes new files; Measure
 * starts another that loads the frames and measures their stars and sky. Both threads work on
 * copies and queue their results to the model's thread, which alone touches the rows. They share
 * one stop flag, so replacing the frames or destroying the model ends both. The view sorts through
 * a proxy, so its row numbers are not the model's.
 */
#include "gui/main/FrameTable.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QSpinBox>
#include <QTableView>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <exception>

#include "core/align/Quality.h"
#include "core/io/IOGraphics.h"
#include "gui/app/Paths.h"
#include "gui/preview/FrameGlance.h"

namespace framestack::gui {

namespace {

// Rows a worker hands over at a time: a 3000-frame folder fills in without a call a frame.
constexpr int kBatch = 64;

}  // namespace

// Tells the columns that DropWorst accepts; the dock fills its column choice by the same test.
bool TFrameModel::Ranks(int column) {
  switch (column) {
    case Exposure: case Stars: case Fwhm: case Roundness: case Background: case Noise:
    case Residual:
      return true;
    default:
      return false;
  }
}

bool TFrameModel::LargerIsWorse(int column) {
  // For the other ranked columns, exposure, stars and roundness, the smaller figure is the worse.
  return column == Fwhm || column == Background || column == Noise || column == Residual;
}

TFrameModel::TFrameModel(QObject* parent) : QAbstractTableModel(parent) {}

TFrameModel::~TFrameModel() {
  // The threads hold a bare pointer to the model, so they must have ended before it goes.
  StopWorkers();
}

// Ends both threads and makes their waiting results void. The flag is raised before the wait, or
// the wait would last until all frames were done; as it is, each thread finishes the frame in
// hand. Calls already queued arrive later, but hold the same flag and return at once.
void TFrameModel::StopWorkers() {
  if (stop_) stop_->store(true);
  for (QPointer<QThread>* worker : {&describer_, &measurer_}) {
    if (*worker) {
      (*worker)->wait();
      delete worker->data();
    }
  }
  stop_.reset();
  describing_ = measuring_ = false;
}

int TFrameModel::RowOf(const QString& name) const {
  return rowOf_.value(name, -1);
}

// Replaces the rows by names, in their order. A frame already listed from the same folder keeps
// its figures and its Use mark; only rows not yet described are read from disk.
void TFrameModel::SetFrames(const QString& folder, const QStringList& names) {
  StopWorkers();
  std::vector<TFrameRow> rows;
  rows.reserve(std::size_t(names.size()));
  const bool sameFolder = folder == folder_;
  QStringList unknown;
  for (const QString& name : names) {
    // The same name in another folder is another file, so nothing is taken over.
    const auto found = sameFolder ? rowOf_.constFind(name) : rowOf_.constEnd();
    if (found != rowOf_.constEnd()) {
      rows.push_back(rows_[std::size_t(*found)]);
      // A row can be left undescribed when the earlier thread was stopped, so it is asked for
      // again.
      if (!rows.back().Described) unknown << name;
    } else {
      TFrameRow row;
      row.Name = name;
      rows.push_back(row);
      unknown << name;
    }
  }
  beginResetModel();
  rows_ = std::move(rows);
  rowOf_.clear();
  // The rows have new positions, so the index by name is built anew; queued results find their
  // rows through it.
  for (std::size_t r = 0; r < rows_.size(); ++r) rowOf_.insert(rows_[r].Name, int(r));
  folder_ = folder;
  // A reference that is not among the new frames is given up.
  if (RowOf(reference_) < 0) reference_.clear();
  endResetModel();
  emit IncludedChanged();
  if (unknown.isEmpty()) return;

  // A new flag for the new thread: the old one stays raised, so late calls of the old thread are
  // still turned away.
  stop_ = std::make_shared<std::atomic<bool>>(false);
  describing_ = true;
  const std::string base = LocalPath(folder);
  // The thread gets its own copies of the names, the folder and the flag's pointer. It must not
  // read rows_, which the model's thread may change meanwhile.
  describer_ = QThread::create([this, stop = stop_, unknown, base] {
    std::vector<TFrameRow> batch;
    const auto post = [&] {
      QMetaObject::invokeMethod(
          this,
          [this, stop, rows = std::move(batch)] {
            // Checked again on arrival, since the rows may have been replaced after this call was
            // queued.
            if (stop->load()) return;
            for (const TFrameRow& described : rows) {
              // Looked up by name, not by position. Only the file's own data is copied, so a Use
              // mark or a measured figure set meanwhile stays.
              const int r = RowOf(described.Name);
              if (r < 0) continue;
              TFrameRow& row = rows_[std::size_t(r)];
              row.Described = true;
              row.Readable = described.Readable;
              row.Width = described.Width;
              row.Height = described.Height;
              row.Channels = described.Channels;
              row.Type = described.Type;
              row.Exposure = described.Exposure;
              row.Date = described.Date;
              RowChanged(r);
            }
          },
          Qt::QueuedConnection);
      // A vector that was moved from has unspecified contents; clearing makes it ready for the
      // next batch.
      batch.clear();
    };
    for (const QString& name : unknown) {
      if (stop->load()) return;
      TFrameRow row;
      row.Name = name;
      TImgRec image;
      // An exception that left the thread would end the program, so a failed read only marks the
      // frame as not readable.
      try {
        row.Readable = DescribeImage((std::filesystem::path(base) / LocalPath(name)).string(),
                                     image, false);
      } catch (const std::exception&) {
        row.Readable = false;
      }
      if (row.Readable) {
        row.Width = image.Width;
        row.Height = image.Height;
        row.Channels = image.Channels;
        row.Type = SampleWords(image);
        if (const QString mosaic = MosaicWords(image); !mosaic.isEmpty())
          row.Type += QStringLiteral(", ") + mosaic;
        row.Exposure = image.ExposureTime;
        row.Date = QString::fromStdString(image.DateObs);
      }
      batch.push_back(row);
      // 150 new frames go over as 64, 64 and a last 22, which the check after the loop sends.
      if (int(batch.size()) >= kBatch) post();
    }
    if (!batch.empty()) post();
    // Queued after the last batch and delivered in that order, so Described is emitted once all
    // rows are filled in.
    QMetaObject::invokeMethod(
        this,
        [this, stop] {
          if (stop->load()) return;
          describing_ = false;
          emit Described();
        },
        Qt::QueuedConnection);
  });
  describer_->start();
}

// Measures all rows, checked or not, in a thread of its own. Each result is sent by itself, as
// loading a whole frame takes far longer than a queued call. A second call does nothing while one
// is under way.
void TFrameModel::Measure() {
  if (measuring_ || rows_.empty()) return;
  // If the describing thread has set up a flag, it is shared, so that StopWorkers stops both.
  if (!stop_) stop_ = std::make_shared<std::atomic<bool>>(false);
  measuring_ = true;
  QStringList names;
  for (const TFrameRow& row : rows_) names << row.Name;
  const std::string base = LocalPath(folder_);
  measurer_ = QThread::create([this, stop = stop_, names, base] {
    for (const QString& name : names) {
      if (stop->load()) return;
      TImgRec image;
      PixelBuffer buffer;
      FrameQuality quality;
      bool measured = false;
      try {
        LoadAndTransformImage((std::filesystem::path(base) / LocalPath(name)).string(), image,
                              buffer, 16, true, false);
        if (image.Loaded) {
          const std::vector<float> luminance = LoadedLuminance(image, buffer);
          if (!luminance.empty()) {
            quality = MeasureQuality(luminance, image.Width, image.Height, AlignOptions{});
            measured = true;
          }
        }
      } catch (const std::exception&) {
        measured = false;
      }
      // A frame that cannot be loaded or measured keeps the figures it had, and the rest go on.
      if (!measured) continue;
      QMetaObject::invokeMethod(
          this,
          [this, stop, name, quality] {
            if (stop->load()) return;
            const int r = RowOf(name);
            if (r < 0) return;
            TFrameRow& row = rows_[std::size_t(r)];
            row.Stars = quality.Stars;
            row.Fwhm = quality.Fwhm;
            row.Roundness = quality.Roundness;
            row.Background = quality.Background;
            row.Noise = quality.Noise;
            RowChanged(r);
          },
          Qt::QueuedConnection);
    }
    // Measured comes even if some frames gave no figures; after a stop it does not come.
    QMetaObject::invokeMethod(
        this,
        [this, stop] {
          if (stop->load()) return;
          measuring_ = false;
          emit Measured();
        },
        Qt::QueuedConnection);
  });
  measurer_->start();
}

void TFrameModel::ShowAlignment(const QStringList& names,
                                const std::vector<FrameAlignment>& alignment) {
  // The lists run in parallel, names[k] with alignment[k]; the shorter one ends the loop, and
  // names no longer in the table are skipped.
  for (int k = 0; k < names.size() && std::size_t(k) < alignment.size(); ++k) {
    const int r = RowOf(names[k]);
    if (r < 0) continue;
    TFrameRow& row = rows_[std::size_t(r)];
    const FrameAlignment& a = alignment[std::size_t(k)];
    // A star count is taken over only where there is none yet, so one from Measure is not
    // replaced.
    if (a.Width > 0 && row.Stars < 0) row.Stars = a.Stars;
    // A negative residual stands for none: the cell stays blank and DropWorst passes over the row.
    row.Residual = a.Aligned ? a.Rms : -1.0;
    RowChanged(r);
  }
}

void TFrameModel::RowChanged(int row) {
  emit dataChanged(index(row, 0), index(row, ColumnCount - 1));
}

QStringList TFrameModel::Included() const {
  QStringList names;
  for (const TFrameRow& row : rows_)
    if (row.Use) names << row.Name;
  return names;
}

// Makes the named frame the one reference. An empty or unknown name matches no row, so no
// reference box is checked.
void TFrameModel::SetReference(const QString& name) {
  const int old = RowOf(reference_);
  reference_ = name;
  // Announced after reference_ has changed, so that the old row is redrawn without its mark.
  if (old >= 0) RowChanged(old);
  const int now = RowOf(name);
  if (now >= 0) {
    // The reference is always combined.
    if (!rows_[std::size_t(now)].Use) {
      rows_[std::size_t(now)].Use = true;
      emit IncludedChanged();
    }
    RowChanged(now);
  }
}

void TFrameModel::SetUse(int row, bool use) {
  if (row < 0 || std::size_t(row) >= rows_.size() || rows_[std::size_t(row)].Use == use) return;
  // The counterpart of SetReference, which checks Use: a frame taken out cannot stay the
  // reference. Cleared before RowChanged, so both boxes are redrawn together.
  if (!use && rows_[std::size_t(row)].Name == reference_) reference_.clear();
  rows_[std::size_t(row)].Use = use;
  RowChanged(row);
  emit IncludedChanged();
}

void TFrameModel::UseAll() {
  for (std::size_t r = 0; r < rows_.size(); ++r) rows_[r].Use = true;
  // An empty table has no last row to name in the signal.
  if (!rows_.empty()) emit dataChanged(index(0, 0), index(int(rows_.size()) - 1, ColumnCount - 1));
  emit IncludedChanged();
}

// The figure by which a row is sorted and ranked, negative when missing. A zero exposure, FWHM or
// roundness counts as missing; zero stars, background, noise or residual is a real figure.
double TFrameModel::Figure(const TFrameRow& row, int column) const {
  switch (column) {
    case Exposure: return row.Exposure > 0 ? row.Exposure : -1.0;
    case Stars: return row.Stars;
    case Fwhm: return row.Fwhm > 0 ? row.Fwhm : -1.0;
    case Roundness: return row.Roundness > 0 ? row.Roundness : -1.0;
    case Background: return row.Background;
    case Noise: return row.Noise;
    case Residual: return row.Residual;
    default: return -1.0;
  }
}

// Unchecks the worst percent of the checked frames by one column and returns how many it
// unchecked. Frames without a figure are neither counted nor dropped.
int TFrameModel::DropWorst(int column, int percent) {
  if (!Ranks(column)) return 0;
  std::vector<int> ranked;
  for (std::size_t r = 0; r < rows_.size(); ++r)
    if (rows_[r].Use && Figure(rows_[r], column) >= 0.0) ranked.push_back(int(r));
  // Rounded down: 20 % of 14 ranked frames is 280 / 100, so 2 are dropped, and 20 % of 4 drops
  // none.
  const int drop = int(std::size_t(std::clamp(percent, 0, 100)) * ranked.size() / 100);
  const bool largerWorse = LargerIsWorse(column);
  // Worst first; ties keep list order, so the same table drops the same frames.
  std::stable_sort(ranked.begin(), ranked.end(), [&](int a, int b) {
    const double fa = Figure(rows_[std::size_t(a)], column);
    const double fb = Figure(rows_[std::size_t(b)], column);
    return largerWorse ? fa > fb : fa < fb;
  });
  int dropped = 0;
  for (int r : ranked) {
    if (dropped == drop) break;
    // The reference is passed over and the next worst goes instead. At 100 % of 5 frames with the
    // reference among them, 4 are dropped.
    if (rows_[std::size_t(r)].Name == reference_) continue;
    rows_[std::size_t(r)].Use = false;
    RowChanged(r);
    ++dropped;
  }
  if (dropped > 0) emit IncludedChanged();
  return dropped;
}

int TFrameModel::rowCount(const QModelIndex& parent) const {
  // A table has no rows below a cell; only the invisible root has them.
  return parent.isValid() ? 0 : int(rows_.size());
}

int TFrameModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : ColumnCount;
}

// Answers three kinds of question: the check marks of Use and Reference, the value to sort by, and
// the text, which also serves as the tool tip.
QVariant TFrameModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || std::size_t(index.row()) >= rows_.size()) return {};
  const TFrameRow& row = rows_[std::size_t(index.row())];
  const int column = index.column();
  if (role == Qt::CheckStateRole) {
    if (column == Use) return row.Use ? Qt::Checked : Qt::Unchecked;
    if (column == Reference) return row.Name == reference_ ? Qt::Checked : Qt::Unchecked;
    return {};
  }
  // Sorting compares these: numbers as numbers, a missing figure below every figure.
  if (role == Qt::UserRole) {
    switch (column) {
      case Use: return row.Use ? 1 : 0;
      case Reference: return row.Name == reference_ ? 1 : 0;
      case Name: return index.row();  // the list's natural order
      case Size: return double(row.Width) * double(row.Height);
      case Type: return row.Type;
      case Channels: return row.Channels;
      case Date: return row.Date;
      default: return Figure(row, column);
    }
  }
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
  const auto figure = [](double value, int decimals) {
    // A negative value gives an empty cell; 2.347 with 2 decimals shows as 2.35.
    return value < 0 ? QVariant() : QVariant(QString::number(value, 'f', decimals));
  };
  switch (column) {
    case Name: return row.Name;
    case Size:
      // Blank until the file has been described, then its size or the words for an unreadable
      // file.
      return row.Readable ? QVariant(QStringLiteral("%1 x %2").arg(row.Width).arg(row.Height))
                          : row.Described ? QVariant(tr("not readable")) : QVariant();
    case Type: return row.Type;
    case Channels: return row.Readable ? QVariant(row.Channels) : QVariant();
    case Exposure: return figure(row.Exposure > 0 ? row.Exposure : -1.0, 2);
    case Date: return row.Date;
    case Stars: return row.Stars < 0 ? QVariant() : QVariant(row.Stars);
    case Fwhm: return figure(row.Fwhm > 0 ? row.Fwhm : -1.0, 2);
    case Roundness: return figure(row.Roundness > 0 ? row.Roundness : -1.0, 2);
    case Background: return figure(row.Background, 1);
    case Noise: return figure(row.Noise, 2);
    case Residual: return figure(row.Residual, 3);
    default: return {};
  }
}

// Takes only changes of the two check boxes, and leaves the work and the signals to SetUse and
// SetReference.
bool TFrameModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid() || role != Qt::CheckStateRole) return false;
  const bool checked = value.toInt() == Qt::Checked;
  if (index.column() == Use) {
    SetUse(index.row(), checked);
    return true;
  }
  if (index.column() == Reference) {
    // Unchecking the box passes an empty name, which leaves the table without a reference.
    SetReference(checked ? rows_[std::size_t(index.row())].Name : QString());
    return true;
  }
  return false;
}

Qt::ItemFlags TFrameModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags f = QAbstractTableModel::flags(index);
  if (index.column() == Use || index.column() == Reference) f |= Qt::ItemIsUserCheckable;
  return f;
}

QVariant TFrameModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  // In the order of the columns, as the section number is the index. QT_TR_NOOP only marks the
  // words for translation; tr looks them up at each call, in the language then in use.
  static const char* const names[ColumnCount] = {
      QT_TR_NOOP("Use"),      QT_TR_NOOP("Ref."),       QT_TR_NOOP("Name"),
      QT_TR_NOOP("Size"),     QT_TR_NOOP("Type"),       QT_TR_NOOP("Channels"),
      QT_TR_NOOP("Exposure"), QT_TR_NOOP("Date"),       QT_TR_NOOP("Stars"),
      QT_TR_NOOP("FWHM"),     QT_TR_NOOP("Roundness"),  QT_TR_NOOP("Background"),
      QT_TR_NOOP("Noise"),    QT_TR_NOOP("Residual")};
  return section >= 0 && section < ColumnCount ? QVariant(tr(names[section])) : QVariant();
}

// Builds the dock: a row of controls above the sorted view. The buttons call the model directly,
// and the model's signals bring the count and the column widths up to date.
TFrameTable::TFrameTable(QWidget* parent)
    : QDockWidget(tr("Frames"), parent),
      model_(new TFrameModel(this)),
      sorted_(new QSortFilterProxyModel(this)),
      view_(new QTableView),
      percentBox_(new QSpinBox),
      columnBox_(new QComboBox),
      dropButton_(new QPushButton(tr("Drop"))),
      measureButton_(new QPushButton(tr("Measure"))),
      useAllButton_(new QPushButton(tr("Use all"))),
      countLabel_(new QLabel) {
  setObjectName(QStringLiteral("FrameTable"));
  setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetFloatable);
  sorted_->setSourceModel(model_);
  // Sorts by the values data() gives for UserRole; as displayed text, 10 would come before 9.
  sorted_->setSortRole(Qt::UserRole);
  view_->setObjectName(QStringLiteral("FrameView"));
  view_->setModel(sorted_);
  view_->setSortingEnabled(true);
  // The sort value of the name column is the row number, so the table starts in the order
  // SetFrames was given.
  view_->sortByColumn(TFrameModel::Name, Qt::AscendingOrder);
  view_->setSelectionBehavior(QAbstractItemView::SelectRows);
  view_->verticalHeader()->hide();
  view_->verticalHeader()->setDefaultSectionSize(view_->fontMetrics().height() + 4);
  view_->horizontalHeader()->setStretchLastSection(true);
  view_->horizontalHeader()->setDefaultSectionSize(72);
  // The figures come in later: the columns take their width when they do.
  const auto fit = [this] { view_->resizeColumnsToContents(); };
  connect(model_, &TFrameModel::Described, view_, fit);
  connect(model_, &TFrameModel::Measured, view_, fit);
  view_->setMinimumHeight(60);

  percentBox_->setObjectName(QStringLiteral("WorstPercentBox"));
  percentBox_->setRange(0, 100);
  percentBox_->setValue(20);
  percentBox_->setSuffix(QStringLiteral(" %"));
  columnBox_->setObjectName(QStringLiteral("WorstColumnBox"));
  for (int c = 0; c < TFrameModel::ColumnCount; ++c)
    if (TFrameModel::Ranks(c)) columnBox_->addItem(model_->headerData(c, Qt::Horizontal,
                                                                      Qt::DisplayRole).toString(), c);
  columnBox_->setCurrentIndex(columnBox_->findData(int(TFrameModel::Fwhm)));
  dropButton_->setObjectName(QStringLiteral("DropButton"));
  dropButton_->setToolTip(tr("Unchecks the worst of the checked frames by the column chosen"));
  measureButton_->setObjectName(QStringLiteral("MeasureButton"));
  measureButton_->setToolTip(tr("Stars, FWHM, roundness, background and noise of every frame"));
  useAllButton_->setObjectName(QStringLiteral("UseAllButton"));
  countLabel_->setObjectName(QStringLiteral("FrameCountLabel"));
  connect(dropButton_, &QPushButton::clicked, this, [this] {
    model_->DropWorst(columnBox_->currentData().toInt(), percentBox_->value());
  });
  connect(measureButton_, &QPushButton::clicked, this, [this] {
    measureButton_->setEnabled(false);
    model_->Measure();
  });
  connect(model_, &TFrameModel::Measured, this, [this] { measureButton_->setEnabled(true); });
  connect(useAllButton_, &QPushButton::clicked, model_, &TFrameModel::UseAll);
  connect(model_, &TFrameModel::IncludedChanged, this, &TFrameTable::ShowCounts);
  // A reset changes the number of rows, so the count is renewed then too.
  connect(model_, &QAbstractItemModel::modelReset, this, &TFrameTable::ShowCounts);

  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(new QLabel(tr("Drop the worst")));
  row->addWidget(percentBox_);
  row->addWidget(new QLabel(tr("by")));
  row->addWidget(columnBox_);
  row->addWidget(dropButton_);
  row->addWidget(useAllButton_);
  row->addStretch(1);
  row->addWidget(countLabel_);
  row->addWidget(measureButton_);
  auto* body = new QWidget;
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  layout->addLayout(row);
  // The view takes the spare height; the row of controls keeps its own.
  layout->addWidget(view_, 1);
  setWidget(body);
  ShowCounts();
}

QSize TFrameTable::sizeHint() const {
  return {QDockWidget::sizeHint().width(), 180};
}

void TFrameTable::ShowCounts() {
  countLabel_->setText(tr("%1 of %2 frames used")
                           .arg(model_->Included().size())
                           .arg(model_->rowCount()));
}

}  // namespace framestack::gui
