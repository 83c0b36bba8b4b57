// The console's rules page script.
'use strict';
