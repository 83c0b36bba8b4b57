// The console's lists page script.
'use strict';
