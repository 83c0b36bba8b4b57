// The console's summary page script.
'use strict';
