// The console's summary page script. The summary's contents are written by
// the program; its links (START, STOP, the data folder) are element clicks
// that the page bridge reports by their ids.
'use strict';
