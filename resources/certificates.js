// The console's certificates page script.
'use strict';
