/*
 * Converts the text cells of one aggregate query row into the numeric fields of a MorlaData,
 * matching cell to field purely by position.
 */
#include "orvane/models/morla_row.h"

#include "utils/util.h"

namespace orvane::models {

void FillMorlaData(const db::Row& row, common::MorlaData* d) {
  using utils::Atoi;
  using utils::Atoi64;
  // Reordering the select list without these indexes would silently put figures into wrong fields.
  // Traffic, bitrates and Size go through Atoi64, periods and counts through Atoi.
  d->TrafficUp = Atoi64(row[1]);
  d->TrafficDown = Atoi64(row[2]);
  d->PeriodUp = Atoi(row[3]);
  d->PeriodDown = Atoi(row[4]);
  d->MaxBitrateUp = Atoi64(row[5]);
  d->MaxBitrateDown = Atoi64(row[6]);
  d->MinBitrateUp = Atoi64(row[7]);
  d->MinBitrateDown = Atoi64(row[8]);
  d->FileCntUpS1 = Atoi(row[9]);
  d->FileCntUpS2 = Atoi(row[10]);
  d->FileCntUpS3 = Atoi(row[11]);
  d->FileCntUpS4 = Atoi(row[12]);
  d->FileCntUpS5 = Atoi(row[13]);
  d->FileCntUpS6 = Atoi(row[14]);
  d->FileCntUpS7 = Atoi(row[15]);
  d->FileCntUpS8 = Atoi(row[16]);
  d->FileCntUpS9 = Atoi(row[17]);
  d->FileCntUp = Atoi(row[18]);
  d->FileCntDown = Atoi(row[19]);
  d->PackageCntUp = Atoi(row[20]);
  d->PackageCntDown = Atoi(row[21]);
  d->TaskCntUp = Atoi(row[22]);
  d->TaskCntDown = Atoi(row[23]);
  d->Size = Atoi64(row[24]);
}

}  // namespace orvane::models
