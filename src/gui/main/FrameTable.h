// The frame table below the lists: the chosen frames with what their files say (size, type,
// channels, exposure, date) and, once measured or aligned, their quality; a check box a frame
// to include it, a reference mark, and "drop the worst N %" by a column. Shown, it decides
// which of the chosen frames a run gets.
#pragma once

#include <QAbstractTableModel>
#include <QDockWidget>
#include <QHash>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <atomic>
#include <memory>
#include <vector>

#include "core/align/Align.h"

class QComboBox;
class QLabel;
class QPushButton;
class QSortFilterProxyModel;
class QSpinBox;
class QTableView;
class QThread;

namespace framestack::gui {

struct TFrameRow {
  QString Name;
  bool Use = true;
  bool Described = false;
  bool Readable = false;
  int Width = 0;
  int Height = 0;
  int Channels = 0;
  QString Type;
  double Exposure = 0.0;  // seconds; 0: not known
  QString Date;
  // Quality; negative: not measured.
  int Stars = -1;
  double Fwhm = -1.0;
  double Roundness = -1.0;
  double Background = -1.0;
  double Noise = -1.0;
  double Residual = -1.0;  // of the alignment's fit, px
};

class TFrameModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column {
    Use, Reference, Name, Size, Type, Channels, Exposure, Date, Stars, Fwhm, Roundness,
    Background, Noise, Residual, ColumnCount
  };
  // Whether a column has figures to drop the worst of, and whether a larger figure is worse.
  static bool Ranks(int column);
  static bool LargerIsWorse(int column);

  explicit TFrameModel(QObject* parent = nullptr);
  ~TFrameModel() override;

  // The frames chosen in folder (names in list order): a name shown before keeps its check
  // and figures; the new ones are described on a worker thread.
  void SetFrames(const QString& folder, const QStringList& names);
  const std::vector<TFrameRow>& Rows() const { return rows_; }
  // The checked names, in list order.
  QStringList Included() const;
  // The reference frame's name; empty: none marked (the run's own choice).
  const QString& ReferenceName() const { return reference_; }
  void SetReference(const QString& name);
  void SetUse(int row, bool use);
  void UseAll();
  // Unchecks the worst percent % of the checked frames that have a figure in column (never
  // the reference); how many it unchecked.
  int DropWorst(int column, int percent);
  // An aligning run's figures, frames in the run's order.
  void ShowAlignment(const QStringList& names, const std::vector<FrameAlignment>& alignment);
  // Measures the quality of every frame shown, on a worker thread.
  void Measure();
  bool Busy() const { return describing_ || measuring_; }

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 signals:
  // The worker threads have filled in what they were asked for.
  void Described();
  void Measured();
  void IncludedChanged();

 private:
  int RowOf(const QString& name) const;
  void StopWorkers();
  void RowChanged(int row);
  double Figure(const TFrameRow& row, int column) const;

  QString folder_;
  std::vector<TFrameRow> rows_;
  QHash<QString, int> rowOf_;  // thousands of frames: a name's row without a search
  QString reference_;
  std::shared_ptr<std::atomic<bool>> stop_;
  QPointer<QThread> describer_;
  QPointer<QThread> measurer_;
  bool describing_ = false;
  bool measuring_ = false;
};

class TFrameTable : public QDockWidget {
  Q_OBJECT

 public:
  explicit TFrameTable(QWidget* parent = nullptr);

  TFrameModel* Model() const { return model_; }
  QTableView* View() const { return view_; }
  QSpinBox* WorstPercentBox() const { return percentBox_; }
  QComboBox* WorstColumnBox() const { return columnBox_; }
  QPushButton* DropButton() const { return dropButton_; }
  QPushButton* MeasureButton() const { return measureButton_; }
  QSize sizeHint() const override;

 private:
  void ShowCounts();

  TFrameModel* model_;
  QSortFilterProxyModel* sorted_;
  QTableView* view_;
  QSpinBox* percentBox_;
  QComboBox* columnBox_;
  QPushButton* dropButton_;
  QPushButton* measureButton_;
  QPushButton* useAllButton_;
  QLabel* countLabel_;
};

}  // namespace framestack::gui
