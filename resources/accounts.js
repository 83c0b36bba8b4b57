// The console's accounts page script.
'use strict';
