// The console's queue journals page script.
'use strict';
